#pragma once

// The references in the unwinding tables of a program (.eh_frame): each
// frame description's pointer back to its common entry, and the
// pc-relative pointers to the code it describes, to its language-specific
// data and to the personality routine. Only the encodings compilers use
// for them (4 bytes, pc-relative) are predicted; a record of another kind
// yields none.

#include <string_view>
#include <vector>

#include "common/delta/ProgramLayout.h"
#include "common/delta/ReferenceSite.h"
#include "common/delta/SegmentMap.h"

namespace km {

class TEhFrameSites : public TSiteSource {
  public:
    TEhFrameSites(std::string_view old, const TProgramLayout& layout, const TSegmentMap& segments);

    void Seek(int64_t from, int64_t end) override;
    bool Next(TSite& site) override;

  private:
    struct TCommon {
        int64_t At = 0;
        int CodeEncoding = 0;
        int DataEncoding = 0xff;
        bool Augmented = false;
        bool Readable = false;
        // The personality routine's pointer, if pc-relative: where it is.
        int64_t Personality = 0;
    };
    struct TRecord {
        int64_t At;
        int64_t End;
    };

    void Index();
    TCommon ReadCommon(int64_t at, int64_t end) const;
    const TCommon* CommonAt(int64_t at) const;
    // Queues the sites of record index.
    void QueueRecord(size_t index);
    // A pc-relative pointer of 4 bytes at at.
    void QueueRelative(int64_t at);

    const unsigned char* fOld;
    const TSegmentMap& fSegments;
    TFileRange fFrame;
    std::vector<TRecord> fRecords;
    std::vector<TCommon> fCommons;

    size_t fRecord = 0;
    int64_t fFrom = 0;
    int64_t fEnd = 0;
    std::vector<TSite> fQueue;
    size_t fQueued = 0;
};

}  // namespace km
