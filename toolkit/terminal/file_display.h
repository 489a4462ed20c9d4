// The More and Press-any-key prompts, name capitalising, and paged file display.
#pragma once

#include <string>

void SpecialFunction();
void DisplayFile(const std::string& name, float graphicsVariant, float morePrompts,
                 float pauseAtEnd);
