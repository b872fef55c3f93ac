#include "common/web/RatePacer.h"

#include <algorithm>
#include <cmath>

namespace km {

TRatePacer::TClock::time_point TRatePacer::Due(int64_t bytes, TClock::time_point now) const {
    // The first block pays for itself from the moment it arrived: the time
    // before it (connecting, waiting for the answer) is no credit.
    const TClock::time_point from = fLast.value_or(now);
    // Rounded up, so that the cap is never exceeded by a rounding.
    const auto cost = std::chrono::nanoseconds(
        static_cast<int64_t>(std::ceil(static_cast<long double>(std::max<int64_t>(bytes, 0)) *
                                       1e9L / static_cast<long double>(fBytesPerSecond))));
    return std::max(now, from + std::chrono::ceil<TClock::duration>(cost));
}

}  // namespace km
