// Placeholder bodies until this module is written.
#include "toolkit/terminal/file_display.h"

void SpecialFunction() {}
void DisplayFile(const std::string&, float, float, float) {}
