/*
 * Checks the text-to-number parsers. ParseNumber reads a whole number of the given type, with a
 * leading minus where the type has one and in base 16 when asked. ParseDigits accepts the same
 * texts but takes no sign at all. ParseDigitsIn also holds the value to inclusive bounds. Any
 * other character, a blank, a sign the parser does not take, or a value beyond the type gives no
 * value.
 */
#include "common/base/NumberText.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace {

// Only a whole number is one: nothing around it, nothing beyond its type.
TEST(NumberText, OnlyTheWholeTextWithinItsTypeIsANumber) {
    const struct {
        const char* text;
        std::optional<int> number;
        std::optional<int> digits;
    } cases[] = {
        {"0", 0, 0},
        {"42", 42, 42},
        {"007", 7, 7},
        {"-5", -5, std::nullopt},
        {"2147483647", 2147483647, 2147483647},
        {"2147483648", std::nullopt, std::nullopt},  // beyond int: no number, never cut
        {"99999999999999999999999", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
        {" 5", std::nullopt, std::nullopt},
        {"5 ", std::nullopt, std::nullopt},
        {"+5", std::nullopt, std::nullopt},
        {"5x", std::nullopt, std::nullopt},
        {"0x10", std::nullopt, std::nullopt},
        {"1.5", std::nullopt, std::nullopt},
        {"-", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(km::ParseNumber<int>(c.text), c.number);
        EXPECT_EQ(km::ParseDigits<int>(c.text), c.digits);
    }
    EXPECT_EQ(km::ParseNumber<unsigned>("-1"), std::nullopt);
    // Sixteen digits f fill all 64 bits, so the result is exactly UINT64_MAX with no overflow.
    EXPECT_EQ(km::ParseNumber<uint64_t>("ffffffffffffffff", 16), UINT64_MAX);
    EXPECT_EQ(km::ParseNumber<uint64_t>("FF", 16), 255u);
    // The string's length is 3 and counts the trailing NUL, so that byte is part of the text and
    // makes it no number.
    EXPECT_EQ(km::ParseNumber<int64_t>(std::string("12\0", 3)), std::nullopt);
    EXPECT_EQ(km::ParseDigitsIn<int>("365", 0, 365), 365);
    EXPECT_EQ(km::ParseDigitsIn<int>("366", 0, 365), std::nullopt);
    EXPECT_EQ(km::ParseDigitsIn<int>("0", 1, 365), std::nullopt);
}

}  // namespace
