/*
 * Converts registry values between the bytes they store and the text a command line gives or
 * prints. ParseData turns text into the byte string a value of a given type holds, and FormatData
 * turns a value's bytes back into text. TypeName and TypeFromName map types to their REG_ names
 * through one table. Numbers are stored as little-endian bytes, and multi-strings as nul-ended
 * items followed by one more nul. Every other type is stored as raw bytes written in hex.
 */
#include "QbRegData.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <vector>

#include "common/base/NumberText.h"
#include "common/base/TextUtil.h"

namespace qbreg {
namespace {

using km::TRegType;

struct TypeEntry {
    TRegType type;
    const char* name;
};
// Seven pairs: these are the only names TypeFromName accepts and the names TypeName prints.
constexpr TypeEntry kTypes[] = {
    {TRegType::Sz, "REG_SZ"},
    {TRegType::ExpandSz, "REG_EXPAND_SZ"},
    {TRegType::MultiSz, "REG_MULTI_SZ"},
    {TRegType::Dword, "REG_DWORD"},
    {TRegType::Qword, "REG_QWORD"},
    {TRegType::Binary, "REG_BINARY"},
    {TRegType::None, "REG_NONE"},
};

// Empty text counts as 0. A "0x" or "0X" prefix followed by at least one more character switches
// to base 16. Anything above max is refused: "0x100000000" for a DWORD gives 4294967296, which is
// above 4294967295.
std::optional<uint64_t> ParseNumber(std::string_view text, uint64_t max) {
    if (text.empty()) {
        return 0;
    }
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    const std::optional<uint64_t> number = km::ParseNumber<uint64_t>(text, base);
    if (!number || *number > max) {
        return std::nullopt;
    }
    return number;
}

// Writes the lowest byte first and exactly bytes long, dropping higher bits: 0x1234 in 4 bytes
// gives 34 12 00 00.
std::string LittleEndian(uint64_t number, size_t bytes) {
    std::string data(bytes, '\0');
    for (size_t i = 0; i < bytes; ++i) {
        data[i] = static_cast<char>((number >> (8 * i)) & 0xFF);
    }
    return data;
}

// Reads from the last byte down, so the first byte ends up lowest: 34 12 00 00 gives 0x1234. With
// more than 8 bytes the first ones are shifted out.
uint64_t FromLittleEndian(const std::string& data) {
    uint64_t number = 0;
    for (size_t i = data.size(); i > 0; --i) {
        number = (number << 8) | static_cast<unsigned char>(data[i - 1]);
    }
    return number;
}

// Reads two hex digits per byte, so "0a1B" gives 0x0A 0x1B. Empty text gives no bytes, and an odd
// digit count is refused.
std::optional<std::string> ParseHex(std::string_view text) {
    if (text.size() % 2 != 0) {
        return std::nullopt;
    }
    std::string data;
    for (size_t i = 0; i < text.size(); i += 2) {
        const std::optional<unsigned> byte = km::ParseNumber<unsigned>(text.substr(i, 2), 16);
        if (!byte) {
            return std::nullopt;
        }
        data += static_cast<char>(*byte);
    }
    return data;
}

// Writes upper-case digit pairs with no separators, the form ParseHex reads back.
std::string Hex(const std::string& data) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string text;
    for (const char c : data) {
        const auto byte = static_cast<unsigned char>(c);
        text += kDigits[byte >> 4];
        text += kDigits[byte & 0x0F];
    }
    return text;
}

// Lower-case digits with a 0x prefix. The 24-byte buffer holds "0x", 16 digits and the nul.
std::string HexNumber(uint64_t number) {
    char buffer[24];
    std::snprintf(buffer, sizeof buffer, "0x%llx", static_cast<unsigned long long>(number));
    return buffer;
}

// Splits at each separator, ends each item with a nul, then adds one final nul: "a,b" with ","
// gives a\0b\0\0. Empty text gives empty data with no nul at all. A trailing separator ends the
// list rather than adding an empty item.
std::optional<std::string> ParseMultiSz(std::string_view text, std::string_view separator) {
    std::string data;
    if (text.empty()) {
        return data;
    }
    while (true) {
        const size_t at = text.find(separator);
        const std::string_view item = text.substr(0, at);
        // A registry multi-string ends at its first empty string.
        if (item.empty() || item.find('\0') != std::string_view::npos) {
            return std::nullopt;
        }
        data.append(item);
        data += '\0';
        if (at == std::string_view::npos) {
            break;
        }
        text.remove_prefix(at + separator.size());
        if (text.empty()) {
            break;
        }
    }
    data += '\0';
    return data;
}

}  // namespace

// A type outside the table prints as its number, so type value 11 gives "0xb".
std::string TypeName(TRegType type) {
    for (const TypeEntry& entry : kTypes) {
        if (entry.type == type) {
            return entry.name;
        }
    }
    return HexNumber(static_cast<uint32_t>(type));
}

// Matches through km::SameTextAscii against the table names only, so no numeric form is accepted.
std::optional<TRegType> TypeFromName(std::string_view name) {
    for (const TypeEntry& entry : kTypes) {
        if (km::SameTextAscii(name, entry.name)) {
            return entry.type;
        }
    }
    return std::nullopt;
}

// error is written only on failure. Types without their own case, REG_BINARY and REG_NONE among
// them, take hex bytes.
std::optional<std::string> ParseData(TRegType type, std::string_view text,
                                     std::string_view separator, std::string& error) {
    std::optional<std::string> data;
    switch (type) {
        case TRegType::Sz:
        case TRegType::ExpandSz:
            return std::string(text);
        case TRegType::Dword:
            if (const auto n = ParseNumber(text, std::numeric_limits<uint32_t>::max())) {
                return LittleEndian(*n, 4);
            }
            error = "a decimal or 0x-hex number from 0 to 4294967295 is needed";
            return std::nullopt;
        case TRegType::Qword:
            if (const auto n = ParseNumber(text, std::numeric_limits<uint64_t>::max())) {
                return LittleEndian(*n, 8);
            }
            error = "a decimal or 0x-hex number from 0 to 18446744073709551615 is needed";
            return std::nullopt;
        case TRegType::MultiSz:
            data = ParseMultiSz(text, separator);
            if (!data) {
                error = "the strings must not be empty";
            }
            return data;
        default:
            data = ParseHex(text);
            if (!data) {
                error = "an even number of hex digits is needed";
            }
            return data;
    }
}

// Inverse of ParseData for display. Strings stop at their first nul. DWORD and QWORD print as 0x
// numbers only when they hold exactly 4 or 8 bytes, and as hex bytes otherwise.
std::string FormatData(const km::TRegValue& value) {
    const std::string& data = value.Data;
    switch (value.Type) {
        case TRegType::Sz:
        case TRegType::ExpandSz:
            return data.substr(0, data.find('\0'));
        case TRegType::Dword:
        case TRegType::Qword:
            if (data.size() == (value.Type == TRegType::Dword ? 4u : 8u)) {
                return HexNumber(FromLittleEndian(data));
            }
            return Hex(data);
        // Items are joined with the two characters backslash and zero, whatever separator
        // ParseData used. The loop stops at the first empty item or at the end of data, and min
        // covers a last item with no closing nul.
        case TRegType::MultiSz: {
            std::string text;
            size_t pos = 0;
            while (pos < data.size() && data[pos] != '\0') {
                const size_t end = std::min(data.find('\0', pos), data.size());
                if (!text.empty()) {
                    text += "\\0";
                }
                text.append(data, pos, end - pos);
                pos = end + 1;
            }
            return text;
        }
        default:
            return Hex(data);
    }
}

}  // namespace qbreg
