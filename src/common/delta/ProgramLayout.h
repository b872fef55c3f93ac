#pragma once

// Where an x86-64 program keeps its parts, in the old file and in the new:
// the loaded segments (file offsets and addresses), where code lies in the
// old file, and the sections whose contents point elsewhere (debugging
// information, unwinding tables). The publisher reads it from both files'
// headers and puts it into a diff patch; the product reads it from there
// and never parses a program's headers itself. A layout that lies only
// makes the patch's predictions wrong, which costs size, never safety: it
// is checked against the files' sizes and nothing is read outside them.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace km {

struct TLoadSegment {
    int64_t Offset = 0;
    int64_t FileSize = 0;
    int64_t Address = 0;
    int64_t MemorySize = 0;
    bool Code = false;
};

// The sections a prediction reads; their numbers are part of the patch
// format.
enum class TSectionKind : int {
    DebugInfo = 0,
    DebugAbbrev,
    DebugStr,
    DebugLineStr,
    DebugLoclists,
    DebugRnglists,
    DebugLine,
    DebugAddr,
    DebugStrOffsets,
    DebugLoc,
    DebugRanges,
    DebugMacro,
    DebugAranges,
    EhFrameHdr,
    EhFrame,
    Count
};
inline constexpr size_t kSectionKinds = static_cast<size_t>(TSectionKind::Count);

struct TFileRange {
    int64_t Offset = 0;
    int64_t Size = 0;  // 0: absent

    int64_t End() const { return Offset + Size; }
    bool Holds(int64_t at) const { return at >= Offset && at < Offset + Size; }
};

struct TProgramLayout {
    std::vector<TLoadSegment> OldSegments;
    std::vector<TLoadSegment> NewSegments;
    // The old file's code, in file order.
    std::vector<TFileRange> OldCode;
    std::array<TFileRange, kSectionKinds> OldSections{};
    std::array<TFileRange, kSectionKinds> NewSections{};

    bool Empty() const { return OldSegments.empty() || NewSegments.empty(); }
    const TFileRange& Old(TSectionKind kind) const {
        return OldSections[static_cast<size_t>(kind)];
    }
    const TFileRange& New(TSectionKind kind) const {
        return NewSections[static_cast<size_t>(kind)];
    }
};

// Whether the predictions look for references inside sections of kind (the
// others are only read where a reference leads): those ranges and the code
// may not overlap.
bool CarriesReferences(TSectionKind kind);

// At most this many segments and code ranges each: programs have a handful.
inline constexpr size_t kMaxLayoutRanges = 64;

std::string WriteProgramLayout(const TProgramLayout& layout);

// The layout of bytes, or nothing when they are not one that fits files of
// oldSize and newSize bytes: a range outside its file, too many ranges, or
// ranges that predictions read overlapping each other.
std::optional<TProgramLayout> ReadProgramLayout(std::string_view bytes, int64_t oldSize,
                                                int64_t newSize);

}  // namespace km
