#pragma once

// 64-bit addresses of code in tables that hold them among other fields
// (DWARF location and range lists, line programs, address ranges): every
// 8 bytes that read as an address inside a code segment are taken, and the
// scan goes on after them.

#include <string_view>

#include "common/delta/ReferenceSite.h"
#include "common/delta/SegmentMap.h"

namespace km {

class TAddressSites : public TSiteSource {
  public:
    TAddressSites(std::string_view old, const TSegmentMap& segments);

    void Seek(int64_t from, int64_t end) override;
    bool Next(TSite& site) override;

  private:
    const unsigned char* fOld;
    const TSegmentMap& fSegments;
    int64_t fAt = 0;
    int64_t fEnd = 0;
};

}  // namespace km
