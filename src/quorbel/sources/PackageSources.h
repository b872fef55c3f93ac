#pragma once

// Where a run's packages come from: the chain of sources (SourceChain.h)
// walked link by link, each link's addresses in turn, until one yields the
// package. A stop ends the walk; a failure is the last source's, with every
// cause where more than one is known. A package fetched whole is kept in the
// practice's cache.

#include <string>

#include "quorbel/descriptor/ConfigInfoXml.h"
#include "quorbel/model/Result.h"
#include "quorbel/model/RunContext.h"
#include "quorbel/sources/FetchedPackage.h"
#include "quorbel/sources/PackageCache.h"

namespace qb {

class TPackageSources {
  public:
    // How one package is fetched.
    struct TRules {
        // Where the descriptor names a digest, every source's package is
        // checked against it (a delta, an export), not only those from
        // elsewhere.
        bool CheckEverySource = false;
        // A package fetched is kept in the practice's cache.
        bool KeepInCache = true;
        // It is a delta package (for what the run tells).
        bool Delta = false;
    };

    // The sources of the run of context; cache may be null (no cache).
    TPackageSources(const TRunContext& context, TPackageCache* cache);

    // The package of entry (of type; its URL, mirrors, digest and size),
    // from the first source that yields it. A failure is the last source's;
    // a stop ends the list.
    TResult<TFetchedPackage> Fetch(const TConfigInfoXmlData& entry, const std::string& type,
                                   TRules rules);
    TResult<TFetchedPackage> Fetch(const TConfigInfoXmlData& entry, const std::string& type) {
        return Fetch(entry, type, TRules{});
    }

    TPackageCache* Cache() const { return fCache; }

  private:
    const TRunContext& fContext;
    TPackageCache* fCache;
};

}  // namespace qb
