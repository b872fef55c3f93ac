/*
 * ProgramLike emits a seeded byte stream of short filler runs and 5-byte calls. Rebuilt splices
 * bytes in and rewrites each call's displacement so that the call still reaches the same code.
 * Filler bytes stay within 0x40..0x7F, so an 0xE8 byte met between instructions starts a call.
 */
#include "support/ProgramLike.h"

#include <cstdint>
#include <cstring>
#include <random>

namespace kmtest {

std::string ProgramLike(size_t instructions, unsigned seed) {
    std::mt19937 random(seed);
    std::string code;
    while (instructions-- > 0) {
        // About one instruction in four is a call, aimed at a multiple of 16 below 65536. Its
        // displacement counts from the end of its own 4 bytes: an opcode at 100 aimed at 160
        // stores 160 - 105 = 55.
        if (random() % 4 == 0) {
            code.push_back(static_cast<char>(0xE8));
            const int32_t target = static_cast<int32_t>(random() % 4096) * 16;
            const int32_t displacement = target - static_cast<int32_t>(code.size() + 4);
            code.append(reinterpret_cast<const char*>(&displacement), 4);
        } else {
            const size_t length = 1 + random() % 6;
            for (size_t i = 0; i < length; ++i) {
                code.push_back(static_cast<char>(0x40 + random() % 64));
            }
        }
    }
    return code;
}

std::string Rebuilt(const std::string& code, size_t at, const std::string& inserted) {
    std::string shifted = code.substr(0, at) + inserted + code.substr(at);
    const auto shift = static_cast<int32_t>(inserted.size());
    for (size_t i = 0; i + 5 <= code.size(); ++i) {
        if (static_cast<unsigned char>(code[i]) != 0xE8) {
            continue;
        }
        int32_t displacement = 0;
        std::memcpy(&displacement, code.data() + i + 1, 4);
        const int64_t target = static_cast<int64_t>(i) + 5 + displacement;
        const size_t from = i < at ? i : i + inserted.size();
        // A call whose 5 bytes straddle `at` is left as it was, and the scan goes on with its next
        // byte.
        if (from + 5 > shifted.size() || (i + 5 > at && i < at)) {
            continue;
        }
        // Inserting 3 bytes at 50: a call at 10 aimed at 60 now aims at 63, so its displacement
        // goes from 45 to 48. A call at 70 aimed at 100 moves to 73 and keeps its displacement of
        // 25.
        const int64_t newTarget = target >= static_cast<int64_t>(at) ? target + shift : target;
        const auto newDisplacement =
            static_cast<int32_t>(newTarget - static_cast<int64_t>(from) - 5);
        std::memcpy(shifted.data() + from + 1, &newDisplacement, 4);
        i += 4;
    }
    return shifted;
}

}  // namespace kmtest
