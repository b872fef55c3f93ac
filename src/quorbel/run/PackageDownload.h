#pragma once

// Downloading one type's package for a run (DownloadConfigZipIfNew):
// decided from the descriptor's entry and the recorded date, fetched from
// the run's sources, in a signed build known by its signed digest.

#include <string>

#include "quorbel/descriptor/ConfigInfoXml.h"
#include "quorbel/model/Result.h"
#include "quorbel/model/RunContext.h"
#include "quorbel/sources/PackageSources.h"

namespace qb {

// The package of entry when it is new against lastConfigUpdate
// (OffersNewPackage; NothingNew otherwise), which then holds the entry's
// date; report's Url and Source say what was fetched from where. A signed
// build needs the entry's digest (Damaged without) and records the verified
// one, so that a later run may install the package should it wait in its
// folder.
TResult<TFetchedPackage> DownloadConfigZipIfNew(const TRunContext& context,
                                                TPackageSources& sources,
                                                const TConfigInfoXmlData& entry,
                                                std::string& lastConfigUpdate, TTypeReport& report);

}  // namespace qb
