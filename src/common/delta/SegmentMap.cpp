/*
 * Translates between file offsets and load addresses by a linear scan of the segments in vector
 * order, where the first segment holding the value answers; a value outside Plausible gets no
 * answer.
 */
#include "common/delta/SegmentMap.h"

namespace km {
namespace {

// Addresses read from a file may be anything; beyond this none is loaded,
// and differences of smaller ones cannot overflow.
bool Plausible(int64_t value) {
    return value >= 0 && value <= (int64_t{1} << 48);
}

}  // namespace

std::optional<int64_t> TSegmentMap::AddressOf(int64_t offset) const {
    if (!Plausible(offset)) {
        return std::nullopt;
    }
    for (const TLoadSegment& s : fSegments) {
        // Only a segment's file bytes count here, so an offset past its FileSize is not mapped by
        // that segment.
        if (offset >= s.Offset && offset - s.Offset < s.FileSize) {
            return s.Address + (offset - s.Offset);
        }
    }
    return std::nullopt;
}

std::optional<int64_t> TSegmentMap::OffsetOf(int64_t address, int64_t& excess) const {
    if (!Plausible(address)) {
        return std::nullopt;
    }
    for (const TLoadSegment& s : fSegments) {
        if (address < s.Address || address - s.Address >= s.MemorySize) {
            continue;
        }
        if (address - s.Address < s.FileSize) {
            excess = 0;
            return s.Offset + (address - s.Address);
        }
        // Example: a segment at address 0x1000 with 0x200 file bytes at offset 0x400 and memory
        // size 0x800 maps 0x1300 to offset 0x5FF with excess 0x101. A segment with no file bytes
        // is passed over, and excess is left untouched when nothing is found.
        if (s.FileSize > 0) {
            excess = address - (s.Address + s.FileSize - 1);
            return s.Offset + s.FileSize - 1;
        }
    }
    return std::nullopt;
}

bool TSegmentMap::Loaded(int64_t address) const {
    if (!Plausible(address)) {
        return false;
    }
    for (const TLoadSegment& s : fSegments) {
        if (address >= s.Address && address - s.Address < s.MemorySize) {
            return true;
        }
    }
    return false;
}

bool TSegmentMap::InCode(int64_t address) const {
    if (!Plausible(address)) {
        return false;
    }
    for (const TLoadSegment& s : fSegments) {
        if (s.Code && address >= s.Address && address - s.Address < s.MemorySize) {
            return true;
        }
    }
    return false;
}

}  // namespace km
