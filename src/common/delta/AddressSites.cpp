/*
 * Scans a range of the old file for 8-byte little-endian words that lie in a code segment,
 * reporting each as an absolute site. Seek sets the range, and each Next resumes where the last
 * one stopped.
 */
#include "common/delta/AddressSites.h"

#include "common/delta/LittleEndian.h"

namespace km {

TAddressSites::TAddressSites(std::string_view old, const TSegmentMap& segments)
    : fOld(reinterpret_cast<const unsigned char*>(old.data())), fSegments(segments) {}

void TAddressSites::Seek(int64_t from, int64_t end) {
    fAt = from;
    fEnd = end;
}

bool TAddressSites::Next(TSite& site) {
    for (; fEnd - fAt >= 8; ++fAt) {
        // Addresses of code have their high bytes clear: most bytes fail here.
        if (fOld[fAt + 7] != 0 || fOld[fAt + 6] != 0) {
            continue;
        }
        const int64_t value = GetLe64(fOld + fAt);
        if (fSegments.InCode(value)) {
            site = {fAt, 8, TSiteRule::Absolute, value, 0};
            // Skips the whole word, so its bytes never start another site.
            fAt += 8;
            return true;
        }
    }
    return false;
}

}  // namespace km
