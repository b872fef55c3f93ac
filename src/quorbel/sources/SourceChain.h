#pragma once

// The chain of package sources: every place a run's package may come from,
// one link each, in the order they are asked. The practice's cache first (a
// package another workstation fetched), then offline media alone when the
// run updates from them; otherwise the practice's own source (an
// administrator's server on the practice's network), the vendor's server and
// the mirrors the descriptor names. Only a digest lets a package come from
// anywhere but the vendor's server or the media, and what comes from
// elsewhere counts only when its SHA-256 is the descriptor's.
//
// A link says what it has for a package (its addresses) and how one is
// taken; TPackageSources walks the chain. What a report calls a link's
// package is its TPackageSource (model/PackageSource.h).

#include <span>
#include <string>
#include <vector>

#include "quorbel/descriptor/ConfigInfoXml.h"
#include "quorbel/model/PackageSource.h"
#include "quorbel/model/Result.h"
#include "quorbel/model/RunContext.h"
#include "quorbel/sources/FetchedPackage.h"
#include "quorbel/sources/PackageCache.h"

namespace qb {

// What a link is asked about: the package of entry, of type, in a run.
struct TLinkQuery {
    const TRunContext& Context;
    const TConfigInfoXmlData& Entry;
    const std::string& Type;
    // The practice's cache; null: none.
    TPackageCache* Cache;
};

// What a link has for one package.
struct TLinkAddresses {
    // What it tries, in turn; none: nothing for this package or this run.
    std::vector<std::string> Addresses;
    // Why a source that is set cannot be asked (a practice's source that is
    // no address): a cause of a failure, and what the run warns of.
    TProblem Note;
};

enum class TLinkKind {
    // A package the practice already holds, looked up by its digest: told
    // only when found; a miss is no failure, and what it yields is not kept
    // again.
    Held,
    // A download from each address in turn: told before each try, each
    // failure a cause, what arrives kept in the practice's cache.
    Fetched,
};

struct TSourceLink {
    TPackageSource Source;
    TLinkKind Kind;
    // It has addresses only where the descriptor names the package's
    // SHA-256 (its note is kept either way).
    bool NeedsDigest;
    // What comes from it counts only when its SHA-256 is the descriptor's,
    // in any build; otherwise only in a signed build, or where the rules
    // check every source.
    bool Verified;
    // When it has an address, the links after it are not asked.
    bool Alone;
    // Its failure, where the package then came from elsewhere, is what the
    // run warns of (None: nothing is).
    TProblemId FailureWarns;
    TLinkAddresses (*AddressesOf)(const TLinkQuery& query);
    // The package from one of its addresses; with verify, only the one whose
    // SHA-256 the descriptor names.
    TResult<TFetchedPackage> (*Take)(const TLinkQuery& query, const std::string& address,
                                     bool verify);
};

// The links, in the order they are asked.
std::span<const TSourceLink> SourceChain();

}  // namespace qb
