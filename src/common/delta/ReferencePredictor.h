#pragma once

// What the old bytes of one step of a diff patch would be had the program
// been rebuilt with everything at its new place: each reference found in
// them (see ReferenceSite.h) is rewritten as if its target had moved as the
// patch's control stream says the target's bytes moved, and as if the
// reference itself lay where the step puts it. The difference to the new
// file is then zero wherever that guess holds, which is most references of
// a rebuilt program, and the patch shrinks accordingly.
//
// The publisher and the product make the same guesses from the same inputs
// (old file, layout, control stream), so the guess itself is never stored.
// Whatever the inputs, it reads nothing outside the old file and writes
// nothing outside the buffer it is given.

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "common/delta/ProgramLayout.h"
#include "common/delta/ReferenceSite.h"
#include "common/delta/RegionMap.h"
#include "common/delta/SegmentMap.h"

namespace km {

class TReferencePredictor {
  public:
    // old, layout and regions must outlive the predictor.
    TReferencePredictor(std::string_view old, const TProgramLayout& layout,
                        const TRegionMap& regions);
    ~TReferencePredictor();
    TReferencePredictor(const TReferencePredictor&) = delete;
    TReferencePredictor& operator=(const TReferencePredictor&) = delete;

    // A step: the length old bytes from oldAt become the new bytes from
    // newAt (both within their files).
    void BeginStep(int64_t oldAt, int64_t newAt, int64_t length);
    // The step's next count bytes as predicted, to out. The result does not
    // depend on how a step is cut into calls.
    void Next(unsigned char* out, size_t count);

  private:
    struct TSearched {
        TFileRange Range;
        TSiteSource* Source;
    };

    void Fetch();
    bool Predict(const TSite& site, uint64_t& value) const;
    int64_t Project(int64_t at) const;
    bool ProjectAddress(int64_t address, int64_t& projected) const;

    const unsigned char* fOld;
    const TProgramLayout& fLayout;
    const TRegionMap& fRegions;
    TSegmentMap fOldSegments;
    TSegmentMap fNewSegments;
    std::vector<std::unique_ptr<TSiteSource>> fSources;
    std::vector<TSearched> fSearched;

    int64_t fShift = 0;
    int64_t fStepStart = 0;
    int64_t fAt = 0;
    int64_t fStepEnd = 0;
    size_t fNextRange = 0;
    TSiteSource* fSource = nullptr;
    // The next site of the step (with its predicted bytes, if any) and where
    // the previous one ended.
    bool fPending = false;
    TSite fSite;
    bool fPredicted = false;
    unsigned char fBytes[8] = {};
    int64_t fDone = 0;
};

}  // namespace km
