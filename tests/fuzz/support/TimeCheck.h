#pragma once

// The one rule the fuzz targets hold every time text to: a text the readers
// take as a time names the time it reads as. Else such texts would not order
// as their times do, and a far date would read as a past one.

#include <string>

namespace kmfuzz {

// Aborts when text passes as a time but reads as another one.
void CheckTimeText(const std::string& text);

}  // namespace kmfuzz
