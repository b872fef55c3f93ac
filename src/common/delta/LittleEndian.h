#pragma once

// Little-endian integers in patch headers and in the programs patched, read
// and written byte by byte so that no alignment is assumed, and the
// variable-length numbers of control streams.

#include <cstdint>
#include <string>

namespace km {

inline void PutLe64(std::string& out, int64_t value) {
    auto bits = static_cast<uint64_t>(value);
    for (int i = 0; i < 8; ++i) {
        out.push_back(static_cast<char>(bits & 0xff));
        bits >>= 8;
    }
}

// width bytes (at most 8) at in, unsigned.
inline uint64_t GetLe(const unsigned char* in, int width) {
    uint64_t bits = 0;
    for (int i = width - 1; i >= 0; --i) {
        bits = (bits << 8) | in[i];
    }
    return bits;
}

inline int64_t GetLe64(const unsigned char* in) {
    return static_cast<int64_t>(GetLe(in, 8));
}

// The low width bytes of value to out.
inline void SetLe(unsigned char* out, uint64_t value, int width) {
    for (int i = 0; i < width; ++i) {
        out[i] = static_cast<unsigned char>(value & 0xff);
        value >>= 8;
    }
}

// LEB128: seven bits a byte, low bits first.
inline void PutLeb(std::string& out, uint64_t value) {
    while (value >= 0x80) {
        out.push_back(static_cast<char>((value & 0x7f) | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<char>(value));
}

// Signed numbers as unsigned ones that stay small when the number is.
inline uint64_t ZigZag(int64_t value) {
    return (static_cast<uint64_t>(value) << 1) ^ static_cast<uint64_t>(value >> 63);
}
inline int64_t UnZigZag(uint64_t value) {
    return static_cast<int64_t>(value >> 1) ^ -static_cast<int64_t>(value & 1);
}

}  // namespace km
