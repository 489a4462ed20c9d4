// Placeholder bodies until this module is written.
#include "toolkit/terminal/macros.h"

std::string ExpandMacro(const std::string&) { return {}; }
