/*
 * Records the control stream's stretches as old offset, shift and length, then Finish builds two
 * indexes from them for Project to read. One is the stretches sorted by shift, used for the
 * preferred-shift lookup. The other is a list of pieces cut at every stretch boundary, used as the
 * fallback. Project keeps cursors from the last call in mutable fields, so Finish must run before
 * the first Project, and asks in rising order cost least.
 */
#include "common/delta/RegionMap.h"

#include <algorithm>
#include <set>
#include <utility>

namespace km {

void TRegionMap::Add(int64_t oldAt, int64_t newAt, int64_t length) {
    if (length > 0) {
        // The shift is new minus old, so a stretch from old 100 made at new 130 stores shift 30; a
        // length of zero or less is dropped.
        fRegions.push_back({oldAt, newAt - oldAt, length});
    }
}

void TRegionMap::Finish() {
    fByShift = fRegions;
    std::sort(fByShift.begin(), fByShift.end(), [](const TRegion& a, const TRegion& b) {
        return a.Shift != b.Shift ? a.Shift < b.Shift : a.Old < b.Old;
    });
    // A sweep over the boundaries, with the stretches open at each ordered
    // longest first (then by their order in the control stream).
    std::vector<std::pair<int64_t, size_t>> starts;
    std::vector<std::pair<int64_t, size_t>> ends;
    for (size_t i = 0; i < fRegions.size(); ++i) {
        starts.emplace_back(fRegions[i].Old, i);
        ends.emplace_back(fRegions[i].Old + fRegions[i].Length, i);
    }
    std::sort(starts.begin(), starts.end());
    std::sort(ends.begin(), ends.end());
    const auto longer = [this](size_t a, size_t b) {
        return fRegions[a].Length != fRegions[b].Length ? fRegions[a].Length > fRegions[b].Length
                                                        : a < b;
    };
    std::set<size_t, decltype(longer)> open(longer);
    size_t s = 0;
    size_t e = 0;
    int64_t lastShift = 0;
    // Each distinct boundary offset makes exactly one piece. Ends there are removed before starts
    // there are added, so with one stretch ending at 100 and another starting at 100, only the
    // second is open in the piece at 100.
    while (s < starts.size() || e < ends.size()) {
        const int64_t at =
            e == ends.size() || (s < starts.size() && starts[s].first < ends[e].first)
                ? starts[s].first
                : ends[e].first;
        while (e < ends.size() && ends[e].first == at) {
            open.erase(ends[e++].second);
        }
        while (s < starts.size() && starts[s].first == at) {
            open.insert(starts[s++].second);
        }
        // With no stretch open, a gap keeps the shift of the piece before it; the last boundary,
        // the end of the highest stretch, always makes such a gap.
        if (open.empty()) {
            fPieces.push_back({at, lastShift, 0, true});
        } else {
            const int64_t shift = fRegions[*open.begin()].Shift;
            fPieces.push_back({at, shift, 0, false});
            lastShift = shift;
        }
    }
    // Example: A at old 0, length 100, shift 10 and B at old 150, length 50, shift -20 give pieces
    // at 0 (10), 100 (gap, 10), 150 (-20) and 200 (gap, -20); fEnd is 200, and every offset from
    // there on moves by -20.
    fEnd = fPieces.empty() ? 0 : fPieces.back().Start;
    // A gap moves as what follows it, too, if that is nearer.
    for (size_t i = 0; i + 1 < fPieces.size(); ++i) {
        // In the example, the gap at 100 gets NextShift -20.
        fPieces[i].NextShift = fPieces[i + 1].Shift;
    }
}

int64_t TRegionMap::Project(int64_t at, int64_t prefer) const {
    if (fPieces.empty()) {
        return at;
    }
    // The stretches of shift prefer, found once for the many asks of a step.
    if (!fSameValid || fSameShift != prefer) {
        const auto range =
            std::equal_range(fByShift.begin(), fByShift.end(), TRegion{0, prefer, 0},
                             [](const TRegion& a, const TRegion& b) { return a.Shift < b.Shift; });
        fSameBegin = static_cast<size_t>(range.first - fByShift.begin());
        fSameEnd = static_cast<size_t>(range.second - fByShift.begin());
        fSameShift = prefer;
        fSameValid = true;
    }
    const auto same =
        std::upper_bound(fByShift.begin() + static_cast<std::ptrdiff_t>(fSameBegin),
                         fByShift.begin() + static_cast<std::ptrdiff_t>(fSameEnd), at,
                         [](int64_t value, const TRegion& r) { return value < r.Old; });
    // Only the last stretch of shift prefer that starts at or before at is tested. At 120 with
    // prefer 10, A ends at 100, so the pieces decide.
    if (same != fByShift.begin() + static_cast<std::ptrdiff_t>(fSameBegin)) {
        const TRegion& r = *(same - 1);
        if (at - r.Old < r.Length) {
            return at + prefer;
        }
    }
    if (at < fPieces.front().Start) {
        return at + fPieces.front().Shift;
    }
    // Asks come mostly in order: the piece of the last one, or the next.
    size_t piece = fLastPiece;
    const auto holds = [&](size_t i) {
        return i < fPieces.size() && fPieces[i].Start <= at &&
               (i + 1 == fPieces.size() || at < fPieces[i + 1].Start);
    };
    if (!holds(piece) && !holds(++piece)) {
        piece = static_cast<size_t>(
            std::upper_bound(fPieces.begin(), fPieces.end(), at,
                             [](int64_t value, const TPiece& p) { return value < p.Start; }) -
            fPieces.begin() - 1);
    }
    fLastPiece = piece;
    const TPiece& found = fPieces[piece];
    // The piece at or past fEnd has no successor, so fPieces[piece + 1] is read only for a gap
    // before it.
    if (!found.Gap || at >= fEnd) {
        return at + found.Shift;
    }
    const int64_t gapEnd = fPieces[piece + 1].Start;
    // The nearer end wins, and a tie goes to the start. In the gap 100 to 150, at 120 takes 10 and
    // moves to 130, while at 140 takes -20 and moves to 120.
    return at + (at - found.Start <= gapEnd - at ? found.Shift : found.NextShift);
}

}  // namespace km
