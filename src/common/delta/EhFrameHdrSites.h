#pragma once

// The references in the search table of a program's unwinding tables
// (.eh_frame_hdr): the pointer to .eh_frame and, per function, where its
// code starts and where its frame description lies, each relative to the
// table's own address. Read only in the encodings linkers write (4 bytes,
// pc-relative pointer, table relative to the section).

#include <string_view>

#include "common/delta/ProgramLayout.h"
#include "common/delta/ReferenceSite.h"
#include "common/delta/SegmentMap.h"

namespace km {

class TEhFrameHdrSites : public TSiteSource {
  public:
    TEhFrameHdrSites(std::string_view old, const TProgramLayout& layout,
                     const TSegmentMap& segments);

    void Seek(int64_t from, int64_t end) override;
    bool Next(TSite& site) override;

  private:
    // The site of index: 0 the pointer to .eh_frame, then the table's
    // fields in order.
    int64_t SiteAt(int64_t index) const;

    const unsigned char* fOld;
    const TSegmentMap& fSegments;
    TFileRange fTable;
    int64_t fAddress = 0;
    // How many sites: 0 when the table is not one we read.
    int64_t fSites = 0;

    int64_t fNext = 0;
    int64_t fEnd = 0;
};

}  // namespace km
