/*
 * Lists the sites in the old program's .eh_frame_hdr search table. The constructor accepts a table
 * only if it has a loaded address, version 1 and the encodings checked below; otherwise fSites
 * stays 0 and Next returns nothing. Site 0 is the pc-relative pointer to .eh_frame. Each site
 * after it is one 4-byte table field, relative to the table's address, so Seek and Next can find
 * any site by arithmetic alone.
 */
#include "common/delta/EhFrameHdrSites.h"

#include <algorithm>
#include <optional>

#include "common/delta/LittleEndian.h"

namespace km {
namespace {

// The version and encoding bytes (4), the pointer to .eh_frame (4) and the entry count (4).
constexpr int64_t kHeader = 12;
constexpr unsigned char kPcRelative4 = 0x1b;
constexpr unsigned char kUnsigned4 = 0x03;
constexpr unsigned char kSectionRelative4 = 0x3b;

}  // namespace

TEhFrameHdrSites::TEhFrameHdrSites(std::string_view old, const TProgramLayout& layout,
                                   const TSegmentMap& segments)
    : fOld(reinterpret_cast<const unsigned char*>(old.data())),
      fSegments(segments),
      fTable(layout.Old(TSectionKind::EhFrameHdr)) {
    const std::optional<int64_t> address = fSegments.AddressOf(fTable.Offset);
    if (fTable.Size < kHeader || !address) {
        return;
    }
    const unsigned char* head = fOld + fTable.Offset;
    if (head[0] != 1 || head[1] != kPcRelative4 || head[2] != kUnsigned4 ||
        head[3] != kSectionRelative4) {
        return;
    }
    fAddress = *address;
    // The count is limited to the pairs of 4-byte fields that fit in the section. Example: with
    // Size 44, at most (44 - 12) / 8 = 4 entries, giving 9 sites, even if the count field says
    // more.
    const auto entries =
        std::min(static_cast<int64_t>(GetLe(head + 8, 4)), (fTable.Size - kHeader) / 8);
    fSites = 1 + 2 * entries;
}

int64_t TEhFrameHdrSites::SiteAt(int64_t index) const {
    return index == 0 ? fTable.Offset + 4 : fTable.Offset + kHeader + 4 * (index - 1);
}

void TEhFrameHdrSites::Seek(int64_t from, int64_t end) {
    fEnd = end;
    fNext = 0;
    // Jumps to the first table field at or after from. Example: with SiteAt(1) = 1012 and from =
    // 1013, fNext becomes 1 + 4 / 4 = 2, which is SiteAt(2) = 1016.
    if (fSites > 1 && from > SiteAt(1)) {
        fNext = std::min(fSites, 1 + (from - SiteAt(1) + 3) / 4);
    } else if (fSites > 0 && from > SiteAt(0)) {
        fNext = 1;
    }
}

bool TEhFrameHdrSites::Next(TSite& site) {
    // Sites increase with their index, so the first one that would run past fEnd ends the range.
    if (fNext >= fSites || SiteAt(fNext) + 4 > fEnd) {
        return false;
    }
    const int64_t at = SiteAt(fNext);
    const auto value = static_cast<int32_t>(static_cast<uint32_t>(GetLe(fOld + at, 4)));
    if (fNext == 0) {
        // The pointer's value is counted from its own address, 4 bytes into the table.
        site = {at, 4, TSiteRule::Relative, fAddress + 4 + value, 0};
    } else {
        site = {at, 4, TSiteRule::SectionAddress, fAddress + value,
                static_cast<int64_t>(TSectionKind::EhFrameHdr)};
    }
    ++fNext;
    return true;
}

}  // namespace km
