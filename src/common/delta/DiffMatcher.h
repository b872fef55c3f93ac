#pragma once

// The approximate matching of a diff patch: which stretches of the new file
// are made from which stretches of the old one (bytewise differences, mostly
// zero where a rebuilt program only shifted), and which bytes match nothing.

#include <cstdint>
#include <string_view>
#include <vector>

namespace km {

struct TMatchStep {
    // Length new bytes from NewAt are made from the old bytes at OldAt;
    // the Extra new bytes after them match nothing.
    int64_t OldAt = 0;
    int64_t NewAt = 0;
    int64_t Length = 0;
    int64_t Extra = 0;
};

// The steps that make target from base, in the new file's order, covering
// it without gaps. Raises km::Exception when the suffix sort fails.
std::vector<TMatchStep> MatchFiles(std::string_view base, std::string_view target);

}  // namespace km
