#include "quorbel/sources/PackageSources.h"

#include <optional>
#include <utility>
#include <vector>

#include "common/base/KmDebug.h"
#include "quorbel/integrity/PackageDigest.h"
#include "quorbel/sources/SourceChain.h"

namespace qb {
namespace {

// What the links asked so far leave behind: each failure's cause, and what
// the run warns of should the package come from a later link.
struct TTrail {
    std::vector<TProblem> Causes;
    TProblem Warning;
    TFailure Last{TTypeResult::DownloadFailed, {}};

    // Where more than one cause is known, each one is told: the last alone
    // may mislead (a mirror's stale copy after a server's 404).
    TFailure Failure() && {
        if (Causes.size() > 1) {
            Last.Problem = {TProblemId::EverySourceFailed, {}, std::move(Causes)};
        }
        return std::move(Last);
    }
};

void Tell(const TLinkQuery& query, TPackageSource source, TPackageSources::TRules rules) {
    if (query.Context.Observer != nullptr) {
        query.Context.Observer->FetchingFrom(query.Type, source, rules.Delta);
    }
}

// One address of link tried: the package (or a stop), which ends the chain,
// or nothing, and the chain goes on.
std::optional<TResult<TFetchedPackage>> Try(const TSourceLink& link, const TLinkQuery& query,
                                            const std::string& address,
                                            TPackageSources::TRules rules, TTrail& trail) {
    const TConfigInfoXmlData& entry = query.Entry;
    const bool digest = IsSha256Hex(entry.Sha256);
    const bool held = link.Kind == TLinkKind::Held;
    if (!held) {
        Tell(query, link.Source, rules);
    }
    const bool verify =
        (rules.CheckEverySource && digest) || query.Context.Signed() || link.Verified;
    TResult<TFetchedPackage> taken = link.Take(query, address, verify);
    if (taken) {
        if (held) {
            Tell(query, link.Source, rules);
        }
        taken->Source = link.Source;
        taken->PracticeSourceProblem = std::move(trail.Warning);
        // Kept for the practice's other workstations: only what is exactly
        // the package the descriptor names, and only once.
        if (!held && rules.KeepInCache && digest && taken->Digest == entry.Sha256 &&
            query.Cache != nullptr && taken->Archive.Valid()) {
            query.Cache->Store(taken->Archive.Get(), taken->Digest);
        }
        return taken;
    }
    if (held) {
        return std::nullopt;  // a miss: the package is fetched as without it
    }
    trail.Last = taken.Failure();
    if (trail.Last.Stopped()) {
        return trail.Last;  // a stop is not a reason to try elsewhere
    }
    km::DebugLog(
        entry.Url + " from " + address + " failed: " + ProblemTextGerman(trail.Last.Problem),
        "ConfigUpdater");
    if (link.FailureWarns != TProblemId::None) {
        trail.Warning = {link.FailureWarns, {}, {trail.Last.Problem}};
    }
    trail.Causes.push_back(trail.Last.Problem);
    return std::nullopt;
}

}  // namespace

TPackageSources::TPackageSources(const TRunContext& context, TPackageCache* cache)
    : fContext(context), fCache(cache) {}

TResult<TFetchedPackage> TPackageSources::Fetch(const TConfigInfoXmlData& entry,
                                                const std::string& type, TRules rules) {
    const bool digest = IsSha256Hex(entry.Sha256);
    const TLinkQuery query{fContext, entry, type, fCache};
    TTrail trail;
    for (const TSourceLink& link : SourceChain()) {
        TLinkAddresses found = link.AddressesOf(query);
        if (!found.Note.Empty()) {
            trail.Causes.push_back(found.Note);
            trail.Warning = std::move(found.Note);
        }
        if (link.NeedsDigest && !digest) {
            found.Addresses.clear();
        }
        for (const std::string& address : found.Addresses) {
            std::optional<TResult<TFetchedPackage>> end = Try(link, query, address, rules, trail);
            if (end) {
                return std::move(*end);
            }
        }
        if (link.Alone && !found.Addresses.empty()) {
            break;
        }
    }
    return std::move(trail).Failure();
}

}  // namespace qb
