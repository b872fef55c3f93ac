#pragma once

// One try to fetch a package from one source (the server, a mirror, the
// practice's local source, offline media): into a download that a later run
// may continue, never beyond the package's size limit, its SHA-256 computed
// as it arrives and, where the source must be checked, compared with the
// digest the descriptor names.

#include <string>

#include "quorbel/descriptor/ConfigInfoXml.h"
#include "quorbel/model/Result.h"
#include "quorbel/model/RunContext.h"
#include "quorbel/sources/FetchedPackage.h"

namespace qb {

// Fetches the package of entry (of type) from url. With verify, a package
// whose SHA-256 is not the descriptor's fails (Damaged); a download that
// fails or is stopped fails as DownloadFailed or Stopped.
TResult<TFetchedPackage> FetchFromSource(const TRunContext& context,
                                         const TConfigInfoXmlData& entry, const std::string& type,
                                         const std::string& url, bool verify);

}  // namespace qb
