/*
 * Scans a byte range of the old file for 4-byte displacements. Seek sets the cursor and the end,
 * and each Next walks on from the cursor, matching each byte against three patterns. A candidate
 * goes to Take, which keeps it only if the computed target lands in a suitable segment. After a
 * hit the cursor jumps past the displacement, so returned sites never overlap; after a miss it
 * moves on by one byte.
 */
#include "common/delta/X86CodeSites.h"

#include <array>
#include <optional>

#include "common/delta/LittleEndian.h"

namespace km {
namespace {

// The one-byte opcodes that take a ModRM byte.
constexpr std::array<bool, 256> OneByteModRm() {
    std::array<bool, 256> table{};
    for (int row = 0x00; row <= 0x38; row += 8) {
        for (int i = 0; i < 4; ++i) {
            table[row + i] = true;  // add, or, adc, sbb, and, sub, xor, cmp
        }
    }
    for (const int op : {0x63, 0x69, 0x6B, 0xC0, 0xC1, 0xC6, 0xC7, 0xF6, 0xF7, 0xFE, 0xFF}) {
        table[op] = true;
    }
    for (int op = 0x80; op <= 0x8F; ++op) {
        table[op] = true;
    }
    for (int op = 0xD0; op <= 0xDF; ++op) {
        table[op] = op <= 0xD3 || op >= 0xD8;
    }
    return table;
}

// The second bytes of 0F opcodes that take none.
constexpr std::array<bool, 256> TwoByteWithoutModRm() {
    std::array<bool, 256> table{};
    for (const int op : {0x05, 0x06, 0x07, 0x08, 0x09, 0x0B, 0x0E, 0x30, 0x31, 0x32, 0x33,
                         0x34, 0x35, 0x37, 0x77, 0xA0, 0xA1, 0xA2, 0xA8, 0xA9, 0xAA}) {
        table[op] = true;
    }
    for (int op = 0x80; op <= 0x8F; ++op) {
        table[op] = true;
    }
    for (int op = 0xC8; op <= 0xCF; ++op) {
        table[op] = true;
    }
    return table;
}

constexpr std::array<bool, 256> kOneByteModRm = OneByteModRm();
constexpr std::array<bool, 256> kTwoByteWithoutModRm = TwoByteWithoutModRm();

}  // namespace

TX86CodeSites::TX86CodeSites(std::string_view old, const TSegmentMap& segments)
    : fOld(reinterpret_cast<const unsigned char*>(old.data())), fSegments(segments) {}

void TX86CodeSites::Seek(int64_t from, int64_t end) {
    fAt = from;
    fEnd = end;
}

bool TX86CodeSites::Take(int64_t at, bool branch, TSite& site) {
    // The whole displacement must lie before fEnd, so no site straddles the end of the range.
    if (fEnd - at < 4) {
        return false;
    }
    const std::optional<int64_t> address = fSegments.AddressOf(at);
    if (!address) {
        return false;
    }
    const auto displacement = static_cast<int32_t>(static_cast<uint32_t>(GetLe(fOld + at, 4)));
    // The displacement counts from the end of the instruction: 4 bytes at address 0x2000 holding
    // -16 give target 0x1FF4.
    const int64_t target = *address + 4 + displacement;
    if (branch ? !fSegments.InCode(target) : !fSegments.Loaded(target)) {
        return false;
    }
    site = {at, 4, TSiteRule::Relative, target, 4};
    return true;
}

bool TX86CodeSites::Next(TSite& site) {
    for (; fAt < fEnd; ++fAt) {
        const unsigned char op = fOld[fAt];
        bool found = false;
        // Each byte is tried against one pattern only, the first that matches, so a failed call or
        // jump candidate is not retried as an operand.
        if (op == 0xE8 || op == 0xE9) {
            found = Take(fAt + 1, true, site);
        } else if (op == 0x0F && fAt + 1 < fEnd && (fOld[fAt + 1] & 0xF0) == 0x80) {
            found = Take(fAt + 2, true, site);
        } else if (fAt + 1 < fEnd && (fOld[fAt + 1] & 0xC7) == 0x05) {
            // The byte before an opcode is part of the old file whatever the
            // range asked for, so looking at it keeps the answer the same.
            const bool twoByte = fAt > 0 && fOld[fAt - 1] == 0x0F;
            // After a 0F, the opcode takes a ModRM byte unless the second table lists it; standing
            // alone, it must be in the first table.
            if (twoByte ? !kTwoByteWithoutModRm[op] : kOneByteModRm[op]) {
                found = Take(fAt + 2, false, site);
            }
        }
        if (found) {
            fAt = site.At + 4;
            return true;
        }
    }
    return false;
}

}  // namespace km
