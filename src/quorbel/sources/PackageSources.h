#pragma once

// Where a run's packages come from: the one list of sources, tried in turn.
// Offline media alone, when the run updates from them; otherwise the
// practice's cache first (a package another workstation fetched), then the
// practice's own source (an administrator's server on the practice's
// network), the vendor's server, and the mirrors the descriptor names. Only
// a digest lets a package come from anywhere but the vendor's server, and
// what comes from elsewhere counts only when its SHA-256 is the
// descriptor's (in a signed build: every package, the server's too).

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
