#pragma once

// The one reading of hexadecimal bytes (a build's password list, the
// escapes of a journal line): each byte two digits, upper or lower case,
// read by the bounded number parse, so nothing else ("+", "-", blanks, one
// digit alone) ever passes as one.

#include <optional>
#include <string>
#include <string_view>

namespace km {

// The byte that exactly two hexadecimal digits name; nothing otherwise.
std::optional<char> HexByte(std::string_view digits);

// The bytes that text names as pairs of hexadecimal digits ("" for "");
// nothing for an odd count of digits or anything that is not one.
std::optional<std::string> HexBytes(std::string_view text);

}  // namespace km
