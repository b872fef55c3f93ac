#include "common/delta/RegionMap.h"

#include <algorithm>
#include <set>
#include <utility>

namespace km {

void TRegionMap::Add(int64_t oldAt, int64_t newAt, int64_t length) {
    if (length > 0) {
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
        if (open.empty()) {
            fPieces.push_back({at, lastShift, 0, true});
        } else {
            const int64_t shift = fRegions[*open.begin()].Shift;
            fPieces.push_back({at, shift, 0, false});
            lastShift = shift;
        }
    }
    fEnd = fPieces.empty() ? 0 : fPieces.back().Start;
    // A gap moves as what follows it, too, if that is nearer.
    for (size_t i = 0; i + 1 < fPieces.size(); ++i) {
        fPieces[i].NextShift = fPieces[i + 1].Shift;
    }
}

int64_t TRegionMap::Project(int64_t at, int64_t prefer) const {
    if (fPieces.empty()) {
        return at;
    }
    const auto same = std::upper_bound(
        fByShift.begin(), fByShift.end(), std::make_pair(prefer, at),
        [](const std::pair<int64_t, int64_t>& value, const TRegion& r) {
            return value.first != r.Shift ? value.first < r.Shift : value.second < r.Old;
        });
    if (same != fByShift.begin()) {
        const TRegion& r = *(same - 1);
        if (r.Shift == prefer && at - r.Old < r.Length) {
            return at + prefer;
        }
    }
    if (at < fPieces.front().Start) {
        return at + fPieces.front().Shift;
    }
    const auto piece =
        std::upper_bound(fPieces.begin(), fPieces.end(), at,
                         [](int64_t value, const TPiece& p) { return value < p.Start; }) -
        1;
    if (!piece->Gap || at >= fEnd) {
        return at + piece->Shift;
    }
    const int64_t gapEnd = (piece + 1)->Start;
    return at + (at - piece->Start <= gapEnd - at ? piece->Shift : piece->NextShift);
}

}  // namespace km
