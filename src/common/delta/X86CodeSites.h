#pragma once

// The 32-bit displacements in x86-64 code: calls and jumps (E8, E9,
// 0F 80-8F) to code, and operands addressed relative to the instruction
// pointer (a ModRM byte with mod 00 and r/m 101 after an opcode that takes
// one) to anything loaded. Found by looking at every byte, not by decoding
// instructions from a known start, so a step of a patch that begins inside
// an instruction finds the same sites as one that does not; a byte that
// only looks like an opcode is taken when its target is plausible, which
// costs nothing where the target moved with the site.

#include <string_view>

#include "common/delta/ReferenceSite.h"
#include "common/delta/SegmentMap.h"

namespace km {

class TX86CodeSites : public TSiteSource {
  public:
    TX86CodeSites(std::string_view old, const TSegmentMap& segments);

    void Seek(int64_t from, int64_t end) override;
    bool Next(TSite& site) override;

  private:
    // The displacement at at whose instruction ends 4 bytes later, if its
    // target passes: in code for branches, anywhere loaded otherwise.
    bool Take(int64_t at, bool branch, TSite& site);

    const unsigned char* fOld;
    const TSegmentMap& fSegments;
    int64_t fAt = 0;
    int64_t fEnd = 0;
};

}  // namespace km
