#pragma once
#include <string>

// The value of a macro token such as "@USER@" (both "@" included); empty for
// a token that names no macro. Action macros act before returning.
std::string ExpandMacro(const std::string& token);
