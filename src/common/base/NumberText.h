#pragma once

// The one reading of a whole number from text (settings, descriptors,
// manifests, options, files of the system): std::from_chars underneath, so
// no locale, no blank, no "+", no "0x" and no rest after the digits is ever
// taken, and a number beyond the type's range is no number (never cut or
// saturated).

#include <charconv>
#include <concepts>
#include <optional>
#include <string_view>
#include <system_error>

namespace km {

// The whole of text as a number of type T in base (2 to 36; a leading "-"
// where T is signed); nothing for anything else, the empty text too.
template <std::integral T>
std::optional<T> ParseNumber(std::string_view text, int base = 10) {
    T value{};
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value, base);
    if (text.empty() || error != std::errc() || stop != end) {
        return std::nullopt;
    }
    return value;
}

// The whole of text as decimal digits alone (no sign, whatever T is) that
// name a number of type T; nothing otherwise.
template <std::integral T>
std::optional<T> ParseDigits(std::string_view text) {
    if (!text.empty() && text.front() == '-') {
        return std::nullopt;
    }
    return ParseNumber<T>(text);
}

// ParseDigits within [min, max]; nothing outside.
template <std::integral T>
std::optional<T> ParseDigitsIn(std::string_view text, T min, T max) {
    const std::optional<T> value = ParseDigits<T>(text);
    if (!value || *value < min || *value > max) {
        return std::nullopt;
    }
    return value;
}

}  // namespace km
