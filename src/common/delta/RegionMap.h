#pragma once

// Where a byte of the old file went in the new one, as a diff patch's
// control stream tells: every stretch of difference bytes maps old bytes
// onto new ones at a fixed distance (its shift). The publisher and the
// product build it from the same control stream, so both see the same
// answers.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace km {

class TRegionMap {
  public:
    // A stretch of length bytes from old offset oldAt made at new offset
    // newAt; stretches come in the control stream's order.
    void Add(int64_t oldAt, int64_t newAt, int64_t length);
    // Call once after the last Add and before the first Project.
    void Finish();

    size_t Size() const { return fRegions.size(); }

    // Where old offset at lies in the new file: moved by prefer if a
    // stretch with that shift holds it (a reference inside the code being
    // patched most often points into a block that moved with it), else by
    // the longest stretch that holds it; outside every stretch, moved as
    // the nearest one. No stretches: where it was. Costs a binary search or
    // two, less when asked in order; one thread at a time.
    int64_t Project(int64_t at, int64_t prefer) const;

  private:
    struct TRegion {
        int64_t Old;
        int64_t Shift;
        int64_t Length;
    };
    // Between one boundary of the stretches and the next: the shift of the
    // longest stretch there, or for a gap, those of the stretches that end
    // where it starts and start where it ends.
    struct TPiece {
        int64_t Start;
        int64_t Shift;
        int64_t NextShift;
        bool Gap;
    };
    std::vector<TRegion> fRegions;
    // By shift, then old offset: stretches of one shift never overlap.
    std::vector<TRegion> fByShift;
    std::vector<TPiece> fPieces;
    int64_t fEnd = 0;
    // What the last asks found, to start from.
    mutable bool fSameValid = false;
    mutable int64_t fSameShift = 0;
    mutable size_t fSameBegin = 0;
    mutable size_t fSameEnd = 0;
    mutable size_t fLastPiece = 0;
};

}  // namespace km
