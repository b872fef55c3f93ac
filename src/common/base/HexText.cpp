/*
 * Turns pairs of hexadecimal digits into bytes: HexByte checks that a pair has exactly two
 * characters and leaves the digits to ParseNumber, and HexBytes stops at the first pair that
 * fails.
 */
#include "common/base/HexText.h"

#include "common/base/NumberText.h"

namespace km {

std::optional<char> HexByte(std::string_view digits) {
    if (digits.size() != 2) {
        return std::nullopt;
    }
    const std::optional<unsigned char> byte = ParseNumber<unsigned char>(digits, 16);
    if (!byte) {
        return std::nullopt;
    }
    return static_cast<char>(*byte);
}

std::optional<std::string> HexBytes(std::string_view text) {
    // An odd count fails before any pair is read, so "abc" gives nothing.
    if (text.size() % 2 != 0) {
        return std::nullopt;
    }
    std::string bytes;
    bytes.reserve(text.size() / 2);
    for (size_t i = 0; i < text.size(); i += 2) {
        const std::optional<char> byte = HexByte(text.substr(i, 2));
        if (!byte) {
            return std::nullopt;
        }
        bytes += *byte;
    }
    return bytes;
}

}  // namespace km
