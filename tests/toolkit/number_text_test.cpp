// Numbers as the door writes them: leading blank or minus, no point for whole
// values, 7 significant digits for singles and 16 for doubles, scaled beyond.
#include <gtest/gtest.h>

#include <cmath>

#include "toolkit/terminal/output.h"

namespace {

// Compares NumberText with exact strings for float, double and int arguments. The argument's type
// picks the digit limit and the exponent letter, E for singles and D for doubles, so a value must
// arrive in the type under test.
struct SingleCase {
  float value;
  const char* text;
  const char* why;
};

TEST(NumberText, SinglesAsBasicPrintsThem) {
  const SingleCase cases[] = {
      {0, " 0", "zero has the blank too"},
      {10, " 10", "whole values have no point"},
      {-7, "-7", "the minus takes the blank's place"},
      {1234567, " 1234567", "seven digits still fixed"},
      {9999999, " 9999999", "largest fixed seven-digit value"},
      {1e7f, " 1E+07", "eight digits go to exponent form"},
      {12345678, " 1.234568E+07", "rounded to seven significant digits"},
      {0.5f, " .5", "no zero before the point"},
      {-0.25f, "-.25", "negative fraction"},
      {2.5f, " 2.5", "mixed value"},
      {0.1f, " .1", "the single's binary error does not show"},
      {1e-7f, " .0000001", "seven digits counting leading zeros: still fixed"},
      {-1.5e-8f, "-1.5E-08", "beyond seven digits after the point"},
      {3.4e38f, " 3.4E+38", "three-digit range keeps two exponent digits"},
  };
  // The value is a float member, so the single form runs even for rows written as whole numbers,
  // such as 12345678.
  for (const auto& c : cases) EXPECT_EQ(NumberText(c.value), c.text) << c.why;
}

TEST(NumberText, DoublesKeepSixteenDigitsAndUseD) {
  EXPECT_EQ(NumberText(0.0), " 0");
  EXPECT_EQ(NumberText(5000.0), " 5000");
  EXPECT_EQ(NumberText(1234567890123456.0), " 1234567890123456");
  // 17 digits are one too many for the fixed form, so the value is rounded to 16 and scaled:
  // 1.234567890123457 times 10 to the 16th.
  EXPECT_EQ(NumberText(12345678901234567.0), " 1.234567890123457D+16");
  EXPECT_EQ(NumberText(-0.125), "-.125");
  EXPECT_EQ(NumberText(1e20), " 1D+20");
  EXPECT_EQ(NumberText(std::ldexp(1.0, -60)), " 8.673617379884035D-19");
  EXPECT_EQ(NumberText(1e300), " 1D+300");
}

TEST(NumberText, Integers) {
  EXPECT_EQ(NumberText(0), " 0");
  EXPECT_EQ(NumberText(10), " 10");
  EXPECT_EQ(NumberText(-32768), "-32768");
  // Ten digits stay written out; the seven-digit limit of singles does not apply to integers.
  EXPECT_EQ(NumberText(2147483647), " 2147483647");
}

}  // namespace
