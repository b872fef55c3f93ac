/*
 * Predicts a step's old bytes with each reference rewritten for the new layout. The constructor
 * gives each searched old range a site source (x86 code, DWARF info, eh_frame_hdr, eh_frame, or
 * one shared address scanner for the other reference-carrying sections) and sorts the ranges by
 * offset. BeginStep sets the shift and finds the first range ending after the step start. Fetch
 * walks the ranges that meet the step, seeking each source to the overlap and pulling sites in
 * order, and Predict computes each site's bytes. Next copies old bytes, overlays the predicted
 * ones and carries a site cut by a piece's end into the next call.
 */
#include "common/delta/ReferencePredictor.h"

#include <algorithm>
#include <cstring>

#include "common/delta/AddressSites.h"
#include "common/delta/DwarfInfoSites.h"
#include "common/delta/EhFrameHdrSites.h"
#include "common/delta/EhFrameSites.h"
#include "common/delta/LittleEndian.h"
#include "common/delta/X86CodeSites.h"

namespace km {

TReferencePredictor::TReferencePredictor(std::string_view old, const TProgramLayout& layout,
                                         const TRegionMap& regions)
    : fOld(reinterpret_cast<const unsigned char*>(old.data())),
      fLayout(layout),
      fRegions(regions),
      fOldSegments(layout.OldSegments),
      fNewSegments(layout.NewSegments) {
    // With no segments nothing is searched: Fetch finds no range, and Next returns the old bytes
    // unchanged.
    if (layout.Empty()) {
        return;
    }
    if (!layout.OldCode.empty()) {
        // One code scanner serves every code range; each range gets its own entry pointing at it.
        fSources.push_back(std::make_unique<TX86CodeSites>(old, fOldSegments));
        for (const TFileRange& range : layout.OldCode) {
            fSearched.push_back({range, fSources.back().get()});
        }
    }
    TSiteSource* addresses = nullptr;
    for (size_t i = 0; i < kSectionKinds; ++i) {
        const auto kind = static_cast<TSectionKind>(i);
        const TFileRange& range = layout.OldSections[i];
        if (range.Size == 0 || !CarriesReferences(kind)) {
            continue;
        }
        // These three kinds each get a source of their own built from the whole layout.
        switch (kind) {
            case TSectionKind::DebugInfo:
                fSources.push_back(std::make_unique<TDwarfInfoSites>(old, layout));
                break;
            case TSectionKind::EhFrameHdr:
                fSources.push_back(std::make_unique<TEhFrameHdrSites>(old, layout, fOldSegments));
                break;
            case TSectionKind::EhFrame:
                fSources.push_back(std::make_unique<TEhFrameSites>(old, layout, fOldSegments));
                break;
            default:
                // Lists of code addresses among other fields: one scanner
                // serves them all, one range at a time.
                if (addresses == nullptr) {
                    fSources.push_back(std::make_unique<TAddressSites>(old, fOldSegments));
                    addresses = fSources.back().get();
                }
                fSearched.push_back({range, addresses});
                continue;
        }
        fSearched.push_back({range, fSources.back().get()});
    }
    // BeginStep binary-searches this by range end, which rises with the offset when ranges do not
    // overlap, as ReadProgramLayout requires.
    std::sort(fSearched.begin(), fSearched.end(), [](const TSearched& a, const TSearched& b) {
        return a.Range.Offset < b.Range.Offset;
    });
}

TReferencePredictor::~TReferencePredictor() = default;

void TReferencePredictor::BeginStep(int64_t oldAt, int64_t newAt, int64_t length) {
    // E.g. oldAt 1000, newAt 1200 and length 50 give a shift of 200 and step bytes [1000, 1050).
    fShift = newAt - oldAt;
    fStepStart = fAt = fDone = oldAt;
    fStepEnd = oldAt + length;
    // The first range whose end lies past oldAt, the first one that can still hold bytes of the
    // step.
    fNextRange = static_cast<size_t>(
        std::upper_bound(fSearched.begin(), fSearched.end(), oldAt,
                         [](int64_t value, const TSearched& s) { return value < s.Range.End(); }) -
        fSearched.begin());
    // Drops any source left over from the previous step, so Fetch starts from fNextRange.
    fSource = nullptr;
    Fetch();
}

void TReferencePredictor::Fetch() {
    // Loops until a source yields a usable site or no range meets the step; fPending stays false
    // in the latter case.
    fPending = false;
    for (;;) {
        if (fSource != nullptr) {
            TSite site;
            if (fSource->Next(site)) {
                // A range that overlaps another (from a layout that lies)
                // could hand back a site already passed: skipped.
                if (site.At < fDone || site.Width < 1 || site.Width > 8) {
                    // Also dropped: sites that overlap the previous one's bytes and widths outside
                    // 1 to 8, the size of fBytes.
                    continue;
                }
                fSite = site;
                fPending = true;
                uint64_t value = 0;
                // A site whose value cannot be predicted is still consumed; its old bytes pass
                // through unchanged.
                fPredicted = Predict(site, value);
                // Only the low bytes are kept: a result of -4 at width 4 becomes fc ff ff ff.
                SetLe(fBytes, value, site.Width);
                return;
            }
            fSource = nullptr;
        }
        // Ranges are sorted, so once one starts at or past the step's end, no later one can hold
        // step bytes.
        if (fNextRange >= fSearched.size() || fSearched[fNextRange].Range.Offset >= fStepEnd) {
            return;
        }
        const TSearched& searched = fSearched[fNextRange++];
        fSource = searched.Source;
        // Seeks to the range's part within the step; e.g. range [900, 1020) in step [1000, 1050)
        // gives Seek(1000, 1020).
        fSource->Seek(std::max(searched.Range.Offset, fStepStart),
                      std::min(searched.Range.End(), fStepEnd));
    }
}

void TReferencePredictor::Next(unsigned char* out, size_t count) {
    // Starts from the old bytes; only predicted sites are overwritten below.
    std::memcpy(out, fOld + fAt, count);
    const int64_t end = fAt + static_cast<int64_t>(count);
    while (fPending && fSite.At < end) {
        if (fPredicted) {
            // Clips the site to this piece. A site at 1008 of width 4 with the piece ending at
            // 1010 writes bytes 1008 and 1009 here, then breaks. The next call writes 1010 and
            // 1011 from fBytes[2] and fBytes[3] and only then fetches, so cutting the step does
            // not change the result.
            const int64_t from = std::max(fSite.At, fAt);
            const int64_t to = std::min(fSite.At + fSite.Width, end);
            for (int64_t at = from; at < to; ++at) {
                out[at - fAt] = fBytes[at - fSite.At];
            }
        }
        if (fSite.At + fSite.Width > end) {
            break;  // the rest of it goes into the next piece
        }
        fDone = fSite.At + fSite.Width;
        Fetch();
    }
    fAt = end;
}

int64_t TReferencePredictor::Project(int64_t at) const {
    // Most targets lie in the step itself: the answer the map would give.
    if (at >= fStepStart && at < fStepEnd) {
        return at + fShift;
    }
    // Outside the step the region map decides, given the step's shift.
    return fRegions.Project(at, fShift);
}

// Maps an old virtual address to its old file offset plus the excess OffsetOf reports, projects
// that offset, maps it back to a new address and adds the excess again. It fails if either segment
// map has no answer.
bool TReferencePredictor::ProjectAddress(int64_t address, int64_t& projected) const {
    int64_t excess = 0;
    const std::optional<int64_t> offset = fOldSegments.OffsetOf(address, excess);
    if (!offset) {
        return false;
    }
    const std::optional<int64_t> moved = fNewSegments.AddressOf(Project(*offset));
    if (!moved) {
        return false;
    }
    projected = *moved + excess;
    return true;
}

bool TReferencePredictor::Predict(const TSite& site, uint64_t& value) const {
    const int64_t siteNew = site.At + fShift;
    int64_t target = 0;
    int64_t result = 0;
    // For section rules site.Base names a section kind; an out-of-range kind, or one absent from
    // the new file, gives no prediction.
    const auto newSection = [&](int64_t kind) -> const TFileRange* {
        if (kind < 0 || kind >= static_cast<int64_t>(kSectionKinds)) {
            return nullptr;
        }
        const TFileRange& range = fLayout.NewSections[static_cast<size_t>(kind)];
        return range.Size > 0 ? &range : nullptr;
    };
    switch (site.Rule) {
        case TSiteRule::Relative: {
            const std::optional<int64_t> address = fNewSegments.AddressOf(siteNew);
            if (!address || !ProjectAddress(site.Target, target)) {
                return false;
            }
            // E.g. a site at new address 0x2000 with Base 4 and a target moved to 0x3000 gives
            // 0x3000 - 0x2004 = 0xffc.
            result = target - (*address + site.Base);
            break;
        }
        case TSiteRule::Absolute:
            if (!ProjectAddress(site.Target, target)) {
                return false;
            }
            result = target;
            break;
        case TSiteRule::SectionOffset: {
            const TFileRange* section = newSection(site.Base);
            if (section == nullptr) {
                return false;
            }
            // The target's new file offset, relative to the start of the new section.
            result = Project(site.Target) - section->Offset;
            break;
        }
        case TSiteRule::SectionAddress: {
            const TFileRange* section = newSection(site.Base);
            const std::optional<int64_t> base =
                section != nullptr ? fNewSegments.AddressOf(section->Offset) : std::nullopt;
            if (!base || !ProjectAddress(site.Target, target)) {
                return false;
            }
            // The target's new address, relative to the new section's load address.
            result = target - *base;
            break;
        }
        case TSiteRule::UnitRelative:
            // Both ends are projected, so the distance follows any move between them.
            result = Project(site.Target) - Project(site.Base);
            break;
        case TSiteRule::BackFromSite:
            // The distance back from the site's new offset to its projected target; a site at 1200
            // and a target projecting to 1100 give 100.
            result = siteNew - Project(site.Target);
            break;
    }
    // Negative results keep their two's complement bits, and SetLe then cuts them to the site's
    // width.
    value = static_cast<uint64_t>(result);
    return true;
}

}  // namespace km
