/*
 * Serializes a TProgramLayout as a flat run of little-endian 64-bit fields: four counts (old
 * segments, new segments, old code ranges, section kinds), then five fields per segment, two per
 * code range, and an old and a new range per section kind. ReadProgramLayout parses the same
 * order. It bounds every count by kMaxLayoutRanges, every range by its file's size and every
 * address by kMaxAddress, and refuses leftover bytes. Last, it requires the code ranges and the
 * reference-carrying old sections not to overlap.
 */
#include "common/delta/ProgramLayout.h"

#include <algorithm>

#include "common/delta/LittleEndian.h"

namespace km {
namespace {

// Far beyond any program's addresses, near enough to zero that no sum of
// them overflows.
constexpr int64_t kMaxAddress = int64_t{1} << 47;

// A forward cursor over 8-byte little-endian fields; each Get fails without moving once fewer than
// 8 bytes remain.
class TReader {
  public:
    explicit TReader(std::string_view bytes) : fBytes(bytes) {}

    bool Get(int64_t& value) {
        // fAt only grows after this check passes, so it never exceeds the size and the subtraction
        // cannot wrap.
        if (fBytes.size() - fAt < 8) {
            return false;
        }
        value = GetLe64(reinterpret_cast<const unsigned char*>(fBytes.data()) + fAt);
        fAt += 8;
        return true;
    }
    // Lets the reader refuse trailing bytes after the last expected field.
    bool AtEnd() const { return fAt == fBytes.size(); }

  private:
    std::string_view fBytes;
    size_t fAt = 0;
};

// A range check that cannot overflow: offset 90 and size 20 in a 100-byte file fail because 20 >
// 100 - 90.
bool Within(int64_t offset, int64_t size, int64_t fileSize) {
    return offset >= 0 && size >= 0 && offset <= fileSize && size <= fileSize - offset;
}

// Reads count segments of five fields each. A code flag other than 0 or 1, memory smaller than the
// file size, or an address or memory size outside [0, 2^47] refuses the layout.
bool ReadSegments(TReader& in, int64_t count, int64_t fileSize, std::vector<TLoadSegment>& out) {
    for (int64_t i = 0; i < count; ++i) {
        TLoadSegment s;
        int64_t code = 0;
        if (!in.Get(s.Offset) || !in.Get(s.FileSize) || !in.Get(s.Address) ||
            !in.Get(s.MemorySize) || !in.Get(code) || !Within(s.Offset, s.FileSize, fileSize) ||
            s.Address < 0 || s.Address > kMaxAddress || s.MemorySize < s.FileSize ||
            s.MemorySize > kMaxAddress || (code != 0 && code != 1)) {
            return false;
        }
        s.Code = code == 1;
        out.push_back(s);
    }
    return true;
}

// An empty range must be exactly offset 0 and size 0, so Size 0 is the only form of absent; {100,
// 0} is refused.
bool ReadRange(TReader& in, int64_t fileSize, TFileRange& range) {
    return in.Get(range.Offset) && in.Get(range.Size) &&
           Within(range.Offset, range.Size, fileSize) && (range.Size > 0 || range.Offset == 0);
}

}  // namespace

// Kinds whose own bytes are scanned for references; abbreviation, string, address and macro
// sections are only read where a reference leads.
bool CarriesReferences(TSectionKind kind) {
    switch (kind) {
        case TSectionKind::DebugInfo:
        case TSectionKind::DebugLoclists:
        case TSectionKind::DebugRnglists:
        case TSectionKind::DebugLine:
        case TSectionKind::DebugLoc:
        case TSectionKind::DebugRanges:
        case TSectionKind::DebugAranges:
        case TSectionKind::EhFrameHdr:
        case TSectionKind::EhFrame:
            return true;
        default:
            return false;
    }
}

// Writes without checking anything. The fourth count is the number of section kinds, so a reader
// built with another number refuses the bytes.
std::string WriteProgramLayout(const TProgramLayout& layout) {
    std::string out;
    PutLe64(out, static_cast<int64_t>(layout.OldSegments.size()));
    PutLe64(out, static_cast<int64_t>(layout.NewSegments.size()));
    PutLe64(out, static_cast<int64_t>(layout.OldCode.size()));
    PutLe64(out, static_cast<int64_t>(kSectionKinds));
    // Old segments, then new ones, five fields each with the code flag as 0 or 1, in the order
    // ReadSegments expects.
    for (const auto* segments : {&layout.OldSegments, &layout.NewSegments}) {
        for (const TLoadSegment& s : *segments) {
            for (const int64_t value : {s.Offset, s.FileSize, s.Address, s.MemorySize,
                                        static_cast<int64_t>(s.Code ? 1 : 0)}) {
                PutLe64(out, value);
            }
        }
    }
    for (const TFileRange& range : layout.OldCode) {
        PutLe64(out, range.Offset);
        PutLe64(out, range.Size);
    }
    for (size_t kind = 0; kind < kSectionKinds; ++kind) {
        // Every kind writes both ranges, {0, 0} when absent.
        for (const TFileRange* range : {&layout.OldSections[kind], &layout.NewSections[kind]}) {
            PutLe64(out, range->Offset);
            PutLe64(out, range->Size);
        }
    }
    return out;
}

std::optional<TProgramLayout> ReadProgramLayout(std::string_view bytes, int64_t oldSize,
                                                int64_t newSize) {
    TReader in(bytes);
    int64_t oldSegments = 0;
    int64_t newSegments = 0;
    int64_t code = 0;
    int64_t kinds = 0;
    constexpr auto kMax = static_cast<int64_t>(kMaxLayoutRanges);
    // Counts are bounded before any loop, so a corrupt count cannot make the reader loop long or
    // allocate much.
    if (!in.Get(oldSegments) || !in.Get(newSegments) || !in.Get(code) || !in.Get(kinds) ||
        oldSegments < 0 || oldSegments > kMax || newSegments < 0 || newSegments > kMax ||
        code < 0 || code > kMax || kinds != static_cast<int64_t>(kSectionKinds)) {
        return std::nullopt;
    }
    TProgramLayout layout;
    if (!ReadSegments(in, oldSegments, oldSize, layout.OldSegments) ||
        !ReadSegments(in, newSegments, newSize, layout.NewSegments)) {
        return std::nullopt;
    }
    // Where predictions look for references: no byte in two such ranges.
    std::vector<TFileRange> searched;
    for (int64_t i = 0; i < code; ++i) {
        TFileRange range;
        // Unlike a section range, a code range may not be empty.
        if (!ReadRange(in, oldSize, range) || range.Size == 0) {
            return std::nullopt;
        }
        layout.OldCode.push_back(range);
        searched.push_back(range);
    }
    for (size_t kind = 0; kind < kSectionKinds; ++kind) {
        if (!ReadRange(in, oldSize, layout.OldSections[kind]) ||
            !ReadRange(in, newSize, layout.NewSections[kind])) {
            return std::nullopt;
        }
        // Only scanned old sections join the overlap test; new sections and the other kinds may
        // overlap anything.
        if (CarriesReferences(static_cast<TSectionKind>(kind)) &&
            layout.OldSections[kind].Size > 0) {
            searched.push_back(layout.OldSections[kind]);
        }
    }
    if (!in.AtEnd()) {
        return std::nullopt;
    }
    std::sort(searched.begin(), searched.end(),
              [](const TFileRange& a, const TFileRange& b) { return a.Offset < b.Offset; });
    // After sorting by offset, comparing neighbours suffices. Touching ranges pass: {0, 10} then
    // {10, 5} is fine, but {0, 10} then {9, 5} is refused.
    for (size_t i = 1; i < searched.size(); ++i) {
        if (searched[i].Offset < searched[i - 1].End()) {
            return std::nullopt;
        }
    }
    return layout;
}

}  // namespace km
