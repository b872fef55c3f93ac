#pragma once

// The fetch of a small file the run needs before any package (the
// descriptor, its signatures, the key lists): into the run's download
// folder under name, bounded in size and time, its progress counted from
// nothing.

#include <cstdint>
#include <string>

#include "quorbel/model/RunContext.h"

namespace qb {

// Fetches url into the run's download folder as name, at most maxBytes.
TFetchResult FetchSmallFile(const TRunContext& context, const std::string& url,
                            const std::string& name, int64_t maxBytes);

}  // namespace qb
