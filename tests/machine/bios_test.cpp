// The timer and tick count, the speaker, video memory and the BIOS video,
// keyboard and system services, DOS time and date, Idle on a manual machine.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "machine/machine.h"
#include "tests/support/manual_machine.h"

namespace {

uint32_t TickCount() { return PeekWord(0x40, 0x6C) | uint32_t(PeekWord(0x40, 0x6E)) << 16; }

int gUserTicks = 0;

TEST(Timer, ASimulatedMinuteHas1092TicksAndEachReachesInt1Ch) {
  ManualMachine machine;
  gUserTicks = 0;
  WriteVector(0x1C, RegisterHandler([](Registers&) { ++gUserTicks; }));
  uint32_t start = TickCount();
  ManualAdvance(60.0);
  EXPECT_EQ(TickCount() - start, 1092u);
  EXPECT_EQ(gUserTicks, 1092);
  // The same minute in small steps gives the same count.
  for (int i = 0; i < 600; ++i) ManualAdvance(0.1);
  EXPECT_EQ(TickCount() - start, 2184u);  // 120 s = 2184.78 ticks
}

TEST(Timer, CountWrapsAtMidnightAndSetsTheRolloverFlag) {
  ManualMachineOptions options;
  options.hour = 23;
  options.minute = 59;
  options.second = 59;
  ManualMachine machine(options);
  EXPECT_GT(TickCount(), 0x1800B0u - 20);
  ManualAdvance(2.0);
  EXPECT_LT(TickCount(), 40u);  // 36 ticks after 1573024
  EXPECT_EQ(PeekByte(0x40, 0x70), 1);
  Registers r;
  r.ax = 0x2A00;
  Int86(0x21, r);
  EXPECT_EQ(r.cx, 1995);
  EXPECT_EQ(r.dh(), 1);
  EXPECT_EQ(r.dl(), 2);
  EXPECT_EQ(r.al(), 1);  // 2 January 1995 was a Monday
}

TEST(Timer, HandlerThatNeverSendsEoiHoldsTheTickBackWithoutHanging) {
  ManualMachine machine;
  gUserTicks = 0;
  WriteVector(0x08, RegisterHandler([](Registers&) { ++gUserTicks; }));
  ManualAdvance(10.0);
  EXPECT_EQ(gUserTicks, 1);
  Out(0x20, 0x20);  // the EOI lets the waiting tick in
  EXPECT_EQ(gUserTicks, 2);
}

struct ToneEvent {
  bool start;
  double hz;
  double at;
};
struct RecordingSink : ToneSink {
  std::vector<ToneEvent> events;
  void ToneStart(double hz, double at) override { events.push_back({true, hz, at}); }
  void ToneStop(double at) override { events.push_back({false, 0, at}); }
};

void LoadDivisor(uint16_t divisor) {
  Out(0x43, 0xB6);
  Out(0x42, uint8_t(divisor));
  Out(0x42, uint8_t(divisor >> 8));
}

TEST(Speaker, ToneStartsWithBothBitsAndStopsOnEitherOrANewDivisor) {
  RecordingSink sink;
  ManualMachineOptions options;
  options.speaker = &sink;
  ManualMachine machine(options);
  LoadDivisor(0x0F00);
  Out(0x61, In(0x61) | 0x01);
  EXPECT_TRUE(sink.events.empty());  // gate alone is silent
  Out(0x61, In(0x61) | 0x03);
  ASSERT_EQ(sink.events.size(), 1u);
  EXPECT_TRUE(sink.events[0].start);
  EXPECT_NEAR(sink.events[0].hz, 310.7, 0.1);
  ManualAdvance(0.5);
  LoadDivisor(0x2800);  // while sounding: stop, then the new tone
  ASSERT_EQ(sink.events.size(), 3u);
  EXPECT_FALSE(sink.events[1].start);
  EXPECT_NEAR(sink.events[1].at, 0.5, 1e-9);
  EXPECT_NEAR(sink.events[2].hz, 116.5, 0.1);
  Out(0x61, In(0x61) & ~0x02);
  ASSERT_EQ(sink.events.size(), 4u);
  EXPECT_FALSE(sink.events[3].start);
  Out(0x61, In(0x61) & ~0x03);
  EXPECT_EQ(sink.events.size(), 4u);  // already silent: no second stop
}

TEST(Video, AdapterSetsSegmentPagesEquipmentAndCrtPort) {
  struct Case {
    VideoAdapter adapter;
    uint16_t segment;
    int pages;
    uint16_t equipmentVideo;
    uint16_t crtPort;
    uint16_t statusPort;
    bool egaAnswers;
  } cases[] = {
      {VideoAdapter::Vga, 0xB800, 4, 0x20, 0x3D4, 0x3DA, true},
      {VideoAdapter::Cga, 0xB800, 4, 0x20, 0x3D4, 0x3DA, false},
      {VideoAdapter::Mda, 0xB000, 1, 0x30, 0x3B4, 0x3BA, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.segment == 0xB000 ? "MDA" : c.egaAnswers ? "VGA" : "CGA");
    ManualMachineOptions options;
    options.adapter = c.adapter;
    ManualMachine machine(options);
    for (int page = 0; page < c.pages; ++page) {
      EXPECT_EQ(PeekWord(c.segment, uint16_t(page * 4096)), 0x0720);
      EXPECT_EQ(PeekWord(c.segment, uint16_t(page * 4096 + 3998)), 0x0720);
    }
    EXPECT_EQ(PeekWord(0x40, 0x10) & 0x30, c.equipmentVideo);
    EXPECT_EQ(PeekWord(0x40, 0x63), c.crtPort);
    EXPECT_EQ(PeekWord(0x40, 0x4A), 80);
    Registers r;
    r.ax = 0x1200;
    r.bx = 0x0010;
    Int86(0x10, r);
    EXPECT_EQ(r.bl() != 0x10, c.egaAnswers);
    // The status port's retrace bit changes, so wait loops end.
    uint8_t first = In(c.statusPort) & 1;
    bool changed = false;
    for (int i = 0; i < 4 && !changed; ++i) changed = (In(c.statusPort) & 1) != first;
    EXPECT_TRUE(changed);
  }
}

TEST(Video, CursorPositionIsPerPageAndShapeBitFiveHides) {
  ManualMachine machine;
  Registers r;
  r.ax = 0x0200;
  r.bx = 0x0100;  // page 1
  r.dx = 0x1703;  // row 23, column 3
  Int86(0x10, r);
  EXPECT_EQ(PeekWord(0x40, 0x52), 0x1703);
  EXPECT_EQ(PeekWord(0x40, 0x50), 0x0000);
  r = {};
  r.ax = 0x0100;
  r.cx = 0x2000;
  Int86(0x10, r);
  r = {};
  r.ax = 0x0300;
  r.bx = 0x0100;
  Int86(0x10, r);
  EXPECT_EQ(r.dx, 0x1703);
  EXPECT_EQ(r.cx, 0x2000);
  EXPECT_TRUE(r.ch() & 0x20);
  r = {};
  r.ax = 0x0F00;
  Int86(0x10, r);
  EXPECT_EQ(r.al(), 3);
  EXPECT_EQ(r.ah(), 80);
  EXPECT_EQ(r.bh(), 0);
}

void PutRow(uint16_t base, int row, const char* text) {
  for (int col = 0; text[col]; ++col)
    PokeWord(0xB800, uint16_t(base + (row * 80 + col) * 2), uint16_t(0x0700 | text[col]));
}
char CharAt(uint16_t base, int row, int col) {
  return char(PeekByte(0xB800, uint16_t(base + (row * 80 + col) * 2)));
}
uint8_t AttrAt(uint16_t base, int row, int col) {
  return PeekByte(0xB800, uint16_t(base + (row * 80 + col) * 2 + 1));
}

TEST(Video, ScrollUpMovesOnlyTheRectangleOfTheActivePage) {
  ManualMachine machine;
  PutRow(0, 23, "ABCD");
  PutRow(0, 24, "EFGH");
  PutRow(4096, 24, "page1");
  Registers r;
  r.ax = 0x0601;
  r.bx = 0x1F00;
  r.cx = 0x1701;  // rows 23-24, columns 1-2
  r.dx = 0x1802;
  Int86(0x10, r);
  EXPECT_EQ(CharAt(0, 23, 0), 'A');  // outside the rectangle
  EXPECT_EQ(CharAt(0, 23, 1), 'F');
  EXPECT_EQ(CharAt(0, 23, 2), 'G');
  EXPECT_EQ(CharAt(0, 23, 3), 'D');
  EXPECT_EQ(CharAt(0, 24, 1), ' ');
  EXPECT_EQ(AttrAt(0, 24, 1), 0x1F);
  EXPECT_EQ(CharAt(0, 24, 0), 'E');
  EXPECT_EQ(CharAt(4096, 24, 0), 'p');
  // AL = 0 clears, and the active page is the one scrolled.
  r = {};
  r.ax = 0x0501;
  Int86(0x10, r);
  r = {};
  r.ax = 0x0600;
  r.bx = 0x4E00;
  r.cx = 0x0000;
  r.dx = 0x184F;
  Int86(0x10, r);
  EXPECT_EQ(CharAt(4096, 24, 0), ' ');
  EXPECT_EQ(AttrAt(4096, 24, 79), 0x4E);
  EXPECT_EQ(CharAt(0, 23, 0), 'A');
}

// A rectangle as wide as the screen moves as one block: several lines at
// once, the rows below filled in the attribute, the rows outside untouched.
TEST(Video, ScrollUpOfFullRowsMovesThemTogether) {
  ManualMachine machine;
  for (int row = 0; row < 25; ++row) PutRow(0, row, std::string(80, char('A' + row)).c_str());
  Registers r;
  r.ax = 0x0603;
  r.bx = 0x2F00;
  r.cx = 0x0200;  // rows 2-22, all 80 columns
  r.dx = 0x164F;
  Int86(0x10, r);
  EXPECT_EQ(CharAt(0, 1, 0), 'B');
  EXPECT_EQ(CharAt(0, 2, 0), 'F');
  EXPECT_EQ(CharAt(0, 2, 79), 'F');
  EXPECT_EQ(CharAt(0, 19, 40), 'W');
  EXPECT_EQ(AttrAt(0, 19, 40), 0x07);
  for (int row = 20; row <= 22; ++row) {
    EXPECT_EQ(CharAt(0, row, 0), ' ') << row;
    EXPECT_EQ(AttrAt(0, row, 79), 0x2F) << row;
  }
  EXPECT_EQ(CharAt(0, 23, 0), 'X');
  EXPECT_EQ(CharAt(0, 24, 79), 'Y');
}

// A thread that reads video memory sets an observer first and clears it once
// it is done; meanwhile rows are stored and the BIOS scrolls the screen, in
// whole cells while one is set and with plain copies while none is. A reader
// that came while a plain copy was under way could see half-written cells (and
// ThreadSanitizer a race): every cell here is a character with the attribute
// that belongs to it.
TEST(VideoMemoryThreaded, ReadersThatComeAndGoNeverSeeAScrollHalfDone) {
  ManualMachine machine;
  auto attributeOf = [](uint8_t ch) { return uint8_t((ch - ' ') * 7 + 0x07); };  // a blank is 07h
  std::atomic<bool> stop{false};
  std::atomic<int> reads{0}, torn{0};
  std::thread reader([&] {
    while (!stop.load()) {
      SetVideoObserver([] {});
      for (int k = 0; k < 4; ++k) {
        uint16_t page[80 * 25];
        PeekBlock(0xB800, 0, page, sizeof page);
        for (uint16_t cell : page) {
          if (cell >> 8 != attributeOf(uint8_t(cell))) ++torn;
        }
        ++reads;
      }
      SetVideoObserver(nullptr);
      std::this_thread::yield();
    }
  });
  for (int i = 0; i < 20000 || reads.load() < 200; ++i) {
    uint16_t row[80];
    for (int col = 0; col < 80; ++col) {
      uint8_t ch = uint8_t('A' + (i + col) % 26);
      row[col] = uint16_t(attributeOf(ch) << 8 | ch);
    }
    PokeBlock(0xB800, 24 * 160, row, sizeof row);
    Registers r;
    r.ax = 0x0601;
    r.bx = 0x0700;
    r.dx = 0x184F;  // the whole screen up one row
    Int86(0x10, r);
  }
  stop.store(true);
  reader.join();
  EXPECT_EQ(torn.load(), 0);
}

// Scrolls of rectangles at every edge of the screen, by one line, several,
// all and more than all (AL 0 clears), with nobody looking at video memory
// (plain copies) and with an observer set (whole cells): the page as a model
// of the service says, cell for cell.
TEST(Video, ScrollUpAtTheEdgesOfTheScreen) {
  struct Case {
    int top, left, bottom, right, lines;
    const char* why;
  } cases[] = {
      {0, 0, 24, 79, 1, "the whole screen"},
      {0, 0, 24, 79, 24, "all but the last row"},
      {0, 0, 24, 79, 0, "cleared"},
      {1, 0, 23, 79, 30, "more lines than rows: cleared"},
      {20, 40, 24, 79, 2, "the bottom right corner"},
      {0, 0, 4, 9, 1, "the top left corner"},
      {24, 0, 24, 79, 1, "the bottom row alone"},
      {10, 79, 14, 79, 1, "the last column alone"},
      {12, 33, 12, 33, 1, "one cell"},
      {3, 5, 22, 78, 7, "a window in the middle"},
  };
  auto cellAt = [](int row, int col) { return uint16_t(((row * 7 + col) % 90 + 33) | ((row + col) % 15 + 1) << 8); };
  for (bool observed : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.why) + (observed ? ", observed" : ""));
      ManualMachine machine;
      if (observed) SetVideoObserver([] {});
      for (int row = 0; row < 25; ++row) {
        for (int col = 0; col < 80; ++col) PokeWord(0xB800, uint16_t((row * 80 + col) * 2), cellAt(row, col));
      }
      Registers r;
      r.setAh(0x06);
      r.setAl(uint8_t(c.lines));
      r.setBh(0x5E);
      r.setCh(uint8_t(c.top));
      r.setCl(uint8_t(c.left));
      r.setDh(uint8_t(c.bottom));
      r.setDl(uint8_t(c.right));
      Int86(0x10, r);
      const int height = c.bottom - c.top + 1;
      const int lines = c.lines == 0 || c.lines > height ? height : c.lines;
      for (int row = 0; row < 25; ++row) {
        for (int col = 0; col < 80; ++col) {
          uint16_t expected = cellAt(row, col);
          if (row >= c.top && row <= c.bottom && col >= c.left && col <= c.right) {
            expected = row + lines <= c.bottom ? cellAt(row + lines, col) : uint16_t(0x5E20);
          }
          ASSERT_EQ(PeekWord(0xB800, uint16_t((row * 80 + col) * 2)), expected) << row << "," << col;
        }
      }
      SetVideoObserver(nullptr);
    }
  }
}

// A block read gives what byte reads give, and a block compare agrees with
// them, from any start, and across the end of the first MiB, where linear
// addresses wrap.
TEST(Memory, BlockReadsAndComparesMatchByteReads) {
  ManualMachine machine;
  for (int i = 0; i < 64; ++i) PokeByte(0xB800, uint16_t(i), uint8_t(i * 7 + 1));
  for (int i = 0; i < 16; ++i) PokeByte(0xFFFF, uint16_t(i), uint8_t(0x80 + i));  // the last 16 bytes
  auto atLinear = [](uint32_t linear) {
    linear &= 0xFFFFF;
    return PeekByte(uint16_t(linear >> 4), uint16_t(linear & 15));
  };
  const struct {
    uint16_t segment, offset;
    uint32_t bytes;
  } reads[] = {{0xB800, 0, 64},  {0xB800, 3, 41}, {0xB800, 9, 1}, {0xB800, 8, 46},
               {0xB800, 2, 13},  // words up to the eight-byte boundary, a byte at the end
               {0xB800, 4, 6},   // words only
               {0xF000, 0xFFF5, 20}};
  for (const auto& read : reads) {
    uint8_t block[64];
    PeekBlock(read.segment, read.offset, block, read.bytes);
    for (uint32_t i = 0; i < read.bytes; ++i) {
      EXPECT_EQ(block[i], atLinear(read.segment * 16u + read.offset + i))
          << std::hex << read.segment << ":" << read.offset << " +" << i;
    }
    // A compare in place agrees with the read, and a byte that differs
    // anywhere, in the aligned part or the rest, makes the block different.
    EXPECT_TRUE(SameBlock(read.segment, read.offset, block, read.bytes)) << std::hex << read.offset;
    for (uint32_t i = 0; i < read.bytes; ++i) {
      block[i] ^= 0x40;
      EXPECT_FALSE(SameBlock(read.segment, read.offset, block, read.bytes))
          << std::hex << read.segment << ":" << read.offset << " +" << i;
      block[i] ^= 0x40;
    }
  }
}

TEST(Keyboard, CheckLeavesTheKeyReadTakesItInOrder) {
  ManualMachine machine;
  Registers r;
  r.ax = 0x0100;
  Int86(0x16, r);
  EXPECT_TRUE(r.zero);
  PushKey('a', 0x1E);
  PushKey(0, 59);  // F1
  for (int i = 0; i < 2; ++i) {
    r = {};
    r.ax = 0x0100;
    Int86(0x16, r);
    EXPECT_FALSE(r.zero);
    EXPECT_EQ(r.ax, 0x1E61);
  }
  r = {};
  Int86(0x16, r);
  EXPECT_EQ(r.ax, 0x1E61);
  r = {};
  r.ax = 0x1000;
  Int86(0x16, r);
  EXPECT_EQ(r.ax, 0x3B00);
  r = {};
  r.ax = 0x1100;
  Int86(0x16, r);
  EXPECT_TRUE(r.zero);
}

TEST(Keyboard, ReadWaitsThroughIdleUntilAKeyArrives) {
  ManualMachine machine;
  static int idles;
  idles = 0;
  SetIdleHook([] {
    if (++idles == 3) PushKey('x', 0x2D);
  });
  Registers r;
  Int86(0x16, r);
  EXPECT_EQ(r.al(), 'x');
  EXPECT_EQ(idles, 3);
  EXPECT_EQ(IdleCount(), 3u);
}

TEST(System, ConfigurationTableCarriesTheConfiguredModel) {
  struct Case {
    bool supported;
    uint8_t model, submodel;
  } cases[] = {{true, 0xFC, 0x04}, {true, 0xF8, 0x00}, {false, 0, 0}};
  for (const Case& c : cases) {
    MachineConfig config;
    config.systemConfigSupported = c.supported;
    config.modelByte = c.model;
    config.submodelByte = c.submodel;
    ManualMachine machine(config);
    Registers r;
    r.ax = 0xC000;
    Int86(0x15, r);
    EXPECT_EQ(r.carry, !c.supported);
    if (!c.supported) continue;
    EXPECT_EQ(PeekByte(r.es, uint16_t(r.bx + 2)), c.model);
    EXPECT_EQ(PeekByte(r.es, uint16_t(r.bx + 3)), c.submodel);
  }
}

TEST(System, WaitAdvancesTheManualClockAndDeliversTicks) {
  ManualMachine machine;
  uint32_t start = TickCount();
  Registers r;
  r.ax = 0x8600;
  r.cx = 0x000F;  // 0F4240h us = 1 s
  r.dx = 0x4240;
  Int86(0x15, r);
  EXPECT_FALSE(r.carry);
  EXPECT_DOUBLE_EQ(ManualClock().MonotonicSeconds(), 1.0);
  EXPECT_EQ(TickCount() - start, 18u);
}

TEST(Dos, TimeHasHundredthsAndTheDateRollsOverAtMidnight) {
  ManualMachineOptions options;
  options.year = 1999;
  options.month = 12;
  options.day = 31;
  options.hour = 23;
  options.minute = 59;
  options.second = 58.47;
  ManualMachine machine(options);
  Registers r;
  r.ax = 0x2C00;
  Int86(0x21, r);
  EXPECT_EQ(r.ch(), 23);
  EXPECT_EQ(r.cl(), 59);
  EXPECT_EQ(r.dh(), 58);
  EXPECT_EQ(r.dl(), 47);
  ManualClock().Advance(2.0);
  r = {};
  r.ax = 0x2A00;
  Int86(0x21, r);
  EXPECT_EQ(r.cx, 2000);
  EXPECT_EQ(r.dh(), 1);
  EXPECT_EQ(r.dl(), 1);
  r = {};
  r.ax = 0x2C00;
  Int86(0x21, r);
  EXPECT_EQ(r.ch(), 0);
  EXPECT_EQ(r.dh(), 0);
  EXPECT_EQ(r.dl(), 47);
}

TEST(Dos, ShareIsNotInstalledAndTheRetrySettingIsAccepted) {
  ManualMachine machine;
  Registers r;
  r.ax = 0x1000;
  Int86(0x2F, r);
  EXPECT_EQ(r.al(), 0x00);
  r = {};
  r.ax = 0x440B;
  r.cx = 2;
  r.dx = 5;
  r.carry = true;
  Int86(0x21, r);
  EXPECT_FALSE(r.carry);
}

TEST(Idle, AdvancesToTheNextWholeSecondWithoutAHook) {
  ManualMachineOptions options;
  options.hour = 10;
  options.second = 0.25;
  ManualMachine machine(options);
  Idle();
  EXPECT_DOUBLE_EQ(ManualClock().Now().secondsOfDay, 36001.0);
  Idle();
  EXPECT_DOUBLE_EQ(ManualClock().Now().secondsOfDay, 36002.0);
  EXPECT_EQ(IdleCount(), 2u);
}

// What the console learns of the screen: a write marks it changed and opens
// a burst, the next Idle closes the burst; the observer runs once per
// arming, at the first event it was armed for.
TEST(Idle, VideoChangesAndBurstsReachTheObserverOncePerArming) {
  ManualMachine machine;
  static int calls;
  calls = 0;
  SetVideoObserver([] { ++calls; });
  EXPECT_TRUE(TakeVideoChanged()) << "a new machine's screen is all new to a console";
  EXPECT_FALSE(VideoChanged());
  EXPECT_FALSE(VideoBurstOpen());

  ArmVideoObserver(kVideoChange | kVideoQuiet);
  for (int i = 0; i < 100; ++i) PokeByte(0xB800, uint16_t(i), 'x');
  EXPECT_EQ(calls, 1) << "the first write, once";
  EXPECT_TRUE(VideoChanged());
  EXPECT_TRUE(VideoBurstOpen());
  Idle();
  EXPECT_EQ(calls, 2) << "the burst closed, still armed for it";
  EXPECT_FALSE(VideoBurstOpen());
  Idle();
  EXPECT_EQ(calls, 2) << "no arming left";

  // A console that takes the mark in the middle of a burst has the close
  // mark the screen once more, so the burst's last writes are drawn.
  PokeByte(0xB800, 0, 'y');
  EXPECT_TRUE(TakeVideoChanged());
  PokeByte(0xB800, 2, 'y');
  EXPECT_TRUE(TakeVideoChanged());
  Idle();
  EXPECT_TRUE(TakeVideoChanged());

  // Armed for the close only: writes do not call, the close does.
  ArmVideoObserver(kVideoQuiet);
  PokeWord(0xB800, 4, 0x0741);
  EXPECT_EQ(calls, 2);
  Idle();
  EXPECT_EQ(calls, 3);

  // Memory outside video, and the BIOS cursor set where it already is, are
  // no change; the cursor moved and a scroll are.
  TakeVideoChanged();
  ArmVideoObserver(kVideoChange);
  PokeByte(0x1000, 0, 'y');
  Registers r;
  r.ax = 0x0200;  // the cursor is at 0,0 already
  Int86(0x10, r);
  EXPECT_FALSE(VideoChanged());
  EXPECT_EQ(calls, 3);
  r = {};
  r.ax = 0x0200;
  r.dx = 0x0105;
  Int86(0x10, r);
  EXPECT_EQ(calls, 4);
  Idle();
  TakeVideoChanged();
  r = {};
  r.ax = 0x0601;
  r.dx = 0x184F;
  Int86(0x10, r);
  EXPECT_TRUE(VideoChanged());
}

}  // namespace
