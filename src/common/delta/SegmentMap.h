#pragma once

// File offsets and load addresses of one program, through its loaded
// segments.

#include <cstdint>
#include <optional>
#include <vector>

#include "common/delta/ProgramLayout.h"

namespace km {

class TSegmentMap {
  public:
    explicit TSegmentMap(const std::vector<TLoadSegment>& segments) : fSegments(segments) {}

    // The address the byte at offset is loaded at.
    std::optional<int64_t> AddressOf(int64_t offset) const;

    // The file byte that holds address, or for an address in a segment's
    // zero-filled tail (.bss), the segment's last file byte, with how far
    // beyond it the address lies in excess.
    std::optional<int64_t> OffsetOf(int64_t address, int64_t& excess) const;

    // Whether address lies in a loaded segment, and in one of code.
    bool Loaded(int64_t address) const;
    bool InCode(int64_t address) const;

  private:
    const std::vector<TLoadSegment>& fSegments;
};

}  // namespace km
