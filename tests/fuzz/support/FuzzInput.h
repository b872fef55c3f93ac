#pragma once

// One fuzz input that stands for several pieces of bytes (a base file and a
// patch, a manifest and the delta's entries): the pieces joined by a
// separator line. A missing piece is empty, so every input means something.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kmfuzz {

// Between two pieces; short enough for the fuzzer to find and to keep.
inline constexpr std::string_view kPartSeparator = "\n--8<--\n";

// The first count pieces of data (the last one takes the rest), each
// missing one empty.
std::vector<std::string> SplitParts(const uint8_t* data, size_t size, size_t count);

// The input that SplitParts splits into parts.
std::string JoinParts(const std::vector<std::string>& parts);

}  // namespace kmfuzz
