#include "quorbel/sources/SourceChain.h"

#include "quorbel/integrity/PackageDigest.h"
#include "quorbel/model/SettingsNames.h"
#include "quorbel/sources/SourceFetch.h"

namespace qb {
namespace {

// The cache is looked up by the package's digest.
TLinkAddresses CacheAddresses(const TLinkQuery& query) {
    if (query.Cache == nullptr) {
        return {};
    }
    return {{query.Entry.Sha256}, {}};
}

// A copy out of the cache into the run's working folder, checked against
// the digest as it is copied (whatever verify says).
TResult<TFetchedPackage> LookUpCache(const TLinkQuery& query, const std::string& digest,
                                     bool /*verify*/) {
    TFetchedPackage cached;
    cached.Name = "cached-" + digest + ".zip";
    cached.Archive = query.Cache->Lookup(digest, query.Context.DownloadDir.Dir(), cached.Name);
    if (!cached.Archive.Valid()) {
        return TFailure{TTypeResult::DownloadFailed, {}};
    }
    cached.Folder = query.Context.DownloadDir.Dir().Dup();
    cached.Digest = digest;
    return cached;
}

// In a run from offline media, the package's own URL: the run's fetcher
// reads it from the media (the run's set-up put it in the network's place,
// for the descriptor and the key list too).
TLinkAddresses MediaAddresses(const TLinkQuery& query) {
    if (query.Context.Request.MediaDir.empty()) {
        return {};
    }
    return {{query.Entry.Url}, {}};
}

// The practice's own source: a folder URL that holds the packages under the
// vendor's file names. A value that is no http(s) address is told, not
// asked.
TLinkAddresses PracticeAddresses(const TLinkQuery& query) {
    const std::string local = ReadValue(query.Context.World.Settings, kPackageSourceValue);
    if (local.empty()) {
        return {};
    }
    if (!local.starts_with("http://") && !local.starts_with("https://")) {
        return {{}, {TProblemId::PracticeSourceInvalid, {local}}};
    }
    return {{local + (local.ends_with("/") ? "" : "/") + PackageFileName(query.Entry.Url)}, {}};
}

TLinkAddresses ServerAddresses(const TLinkQuery& query) {
    return {{query.Entry.Url}, {}};
}

TLinkAddresses MirrorAddresses(const TLinkQuery& query) {
    return {query.Entry.Mirrors, {}};
}

TResult<TFetchedPackage> Download(const TLinkQuery& query, const std::string& url, bool verify) {
    return FetchFromSource(query.Context, query.Entry, query.Type, url, verify);
}

constexpr TSourceLink kSourceChain[] = {
    {.Source = TPackageSource::Cache,
     .Kind = TLinkKind::Held,
     .NeedsDigest = true,
     .Verified = true,
     .Alone = false,
     .FailureWarns = TProblemId::None,
     .AddressesOf = CacheAddresses,
     .Take = LookUpCache},
    {.Source = TPackageSource::Media,
     .Kind = TLinkKind::Fetched,
     .NeedsDigest = false,
     .Verified = true,
     .Alone = true,
     .FailureWarns = TProblemId::None,
     .AddressesOf = MediaAddresses,
     .Take = Download},
    {.Source = TPackageSource::Mirror,
     .Kind = TLinkKind::Fetched,
     .NeedsDigest = true,
     .Verified = true,
     .Alone = false,
     .FailureWarns = TProblemId::PracticeSourceFailed,
     .AddressesOf = PracticeAddresses,
     .Take = Download},
    {.Source = TPackageSource::Server,
     .Kind = TLinkKind::Fetched,
     .NeedsDigest = false,
     .Verified = false,
     .Alone = false,
     .FailureWarns = TProblemId::None,
     .AddressesOf = ServerAddresses,
     .Take = Download},
    {.Source = TPackageSource::Mirror,
     .Kind = TLinkKind::Fetched,
     .NeedsDigest = true,
     .Verified = true,
     .Alone = false,
     .FailureWarns = TProblemId::None,
     .AddressesOf = MirrorAddresses,
     .Take = Download},
};

// A report names where a package came from: every link by a source of its
// own name.
constexpr bool EveryLinkNamed() {
    for (const TSourceLink& link : kSourceChain) {
        if (*PackageSourceRow(link.Source).Name == '\0') {
            return false;
        }
    }
    return true;
}
static_assert(EveryLinkNamed(), "every link of the chain needs a named TPackageSource");

}  // namespace

std::span<const TSourceLink> SourceChain() {
    return kSourceChain;
}

}  // namespace qb
