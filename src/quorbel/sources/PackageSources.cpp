#include "quorbel/sources/PackageSources.h"

#include <vector>

#include "common/base/KmDebug.h"
#include "quorbel/integrity/PackageDigest.h"
#include "quorbel/model/SettingsNames.h"
#include "quorbel/sources/SourceFetch.h"

namespace qb {
namespace {

struct TSource {
    std::string Url;
    TPackageSource Kind;
    // The practice's own source (PackageSource).
    bool Practice = false;
};

// Where the package of entry may come from, in the order they are tried; a
// practice's source that is no address sets invalid.
std::vector<TSource> SourcesOf(const TRunContext& context, const TConfigInfoXmlData& entry,
                               TProblem& invalid) {
    if (!context.Request.MediaDir.empty()) {
        return {{entry.Url, TPackageSource::Media}};
    }
    std::vector<TSource> sources;
    const bool digest = IsSha256Hex(entry.Sha256);
    const std::string local = ReadValue(context.World.Settings, kPackageSourceValue);
    const bool address = local.starts_with("http://") || local.starts_with("https://");
    if (!local.empty() && !address) {
        invalid = {TProblemId::PracticeSourceInvalid, {local}};
    }
    if (digest && address) {
        sources.push_back({local + (local.ends_with("/") ? "" : "/") + PackageFileName(entry.Url),
                           TPackageSource::Mirror, true});
    }
    sources.push_back({entry.Url, TPackageSource::Server});
    if (digest) {
        for (const std::string& mirror : entry.Mirrors) {
            sources.push_back({mirror, TPackageSource::Mirror});
        }
    }
    return sources;
}

}  // namespace

TPackageSources::TPackageSources(const TRunContext& context, TPackageCache* cache)
    : fContext(context), fCache(cache) {}

TResult<TFetchedPackage> TPackageSources::Fetch(const TConfigInfoXmlData& entry,
                                                const std::string& type, TRules rules) {
    const bool digest = IsSha256Hex(entry.Sha256);
    if (digest && fCache != nullptr) {
        TFetchedPackage cached;
        cached.Name = "cached-" + entry.Sha256 + ".zip";
        cached.Archive = fCache->Lookup(entry.Sha256, fContext.DownloadDir.Dir(), cached.Name);
        if (cached.Archive.Valid()) {
            cached.Folder = fContext.DownloadDir.Dir().Dup();
            cached.Digest = entry.Sha256;
            cached.Source = TPackageSource::Cache;
            if (fContext.Observer != nullptr) {
                fContext.Observer->FetchingFrom(type, cached.Source, rules.Delta);
            }
            return cached;
        }
    }
    TProblem practiceProblem;
    const std::vector<TSource> sources = SourcesOf(fContext, entry, practiceProblem);
    std::vector<TProblem> causes;
    if (!practiceProblem.Empty()) {
        causes.push_back(practiceProblem);
    }
    TFailure last{TTypeResult::DownloadFailed, {}};
    for (const TSource& source : sources) {
        if (fContext.Observer != nullptr) {
            fContext.Observer->FetchingFrom(type, source.Kind, rules.Delta);
        }
        const bool verify = (rules.CheckEverySource && digest) || fContext.Signed() ||
                            source.Kind != TPackageSource::Server;
        TResult<TFetchedPackage> fetched =
            FetchFromSource(fContext, entry, type, source.Url, verify);
        if (fetched) {
            fetched->Source = source.Kind;
            fetched->PracticeSourceProblem = std::move(practiceProblem);
            // Kept for the practice's other workstations: only what is
            // exactly the package the descriptor names.
            if (rules.KeepInCache && digest && fetched->Digest == entry.Sha256 &&
                fCache != nullptr && fetched->Archive.Valid()) {
                fCache->Store(fetched->Archive.Get(), fetched->Digest);
            }
            return fetched;
        }
        last = fetched.Failure();
        if (last.Stopped()) {
            return last;  // a stop is not a reason to try elsewhere
        }
        km::DebugLog(
            entry.Url + " from " + source.Url + " failed: " + ProblemTextGerman(last.Problem),
            "ConfigUpdater");
        if (source.Practice) {
            practiceProblem = {TProblemId::PracticeSourceFailed, {}, {last.Problem}};
        }
        causes.push_back(last.Problem);
    }
    // Where more than one source was tried, each one's cause is told: the
    // last alone may mislead (a mirror's stale copy after a server's 404).
    if (causes.size() > 1) {
        last.Problem = {TProblemId::EverySourceFailed, {}, std::move(causes)};
    }
    return last;
}

}  // namespace qb
