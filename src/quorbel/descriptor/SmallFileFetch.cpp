/*
 * Fetches one small file with its progress counted from zero, reports the bytes received to the
 * context, and stops when the context asks.
 */
#include "quorbel/descriptor/SmallFileFetch.h"

namespace qb {

TFetchResult FetchSmallFile(const TRunContext& context, const std::string& url,
                            const std::string& name, int64_t maxBytes) {
    context.Expecting(0);
    return context.World.Fetcher.Fetch(
        url, context.DownloadDir.Dir(), name, context.SmallFileFetchOptions(maxBytes),
        [&](int64_t count) { context.Received(count); }, context.ShouldStop);
}

}  // namespace qb
