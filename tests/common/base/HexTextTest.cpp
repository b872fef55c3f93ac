#include "common/base/HexText.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using namespace std::string_literals;

// A byte is exactly two digits of either case, and nothing a looser reading
// of numbers would take.
TEST(HexText, AByteIsExactlyTwoHexDigits) {
    const struct {
        std::string digits;
        std::optional<char> byte;
    } cases[] = {
        {"00", '\0'},           {"41", 'A'},          {"0a", '\n'},
        {"0A", '\n'},           {"fF", '\xff'},       {"7f", '\x7f'},
        {"80", '\x80'},         {"", std::nullopt},   {"4", std::nullopt},
        {"414", std::nullopt},  {"4g", std::nullopt}, {"g4", std::nullopt},
        {"-1", std::nullopt},   {"+1", std::nullopt}, {" 1", std::nullopt},
        {"1 ", std::nullopt},   {"0x", std::nullopt}, {"\0"s + "1", std::nullopt},
        {"1\0"s, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.digits);
        EXPECT_EQ(km::HexByte(c.digits), c.byte);
    }
}

TEST(HexText, BytesAreWholePairsOfDigits) {
    const struct {
        const char* text;
        std::optional<std::string> bytes;
    } cases[] = {
        {"", ""s},
        {"00", "\0"s},
        {"50617373", "Pass"s},
        {"506173735C", "Pass\\"s},
        {"C3B6", "\xC3\xB6"s},
        {"c3b6", "\xC3\xB6"s},
        {"5", std::nullopt},      // an odd digit is no byte, never dropped
        {"50617", std::nullopt},  // nor the last of an odd count
        {"506g", std::nullopt},
        {"50 61", std::nullopt},
        {"-50", std::nullopt},
        {"0x50", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(km::HexBytes(c.text), c.bytes);
    }
}

}  // namespace
