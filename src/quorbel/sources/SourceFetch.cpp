#include "quorbel/sources/SourceFetch.h"

#include <fcntl.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <memory>
#include <optional>

#include "common/base/NumberText.h"
#include "common/base/SysError.h"
#include "common/crypto/Crypto.h"
#include "common/files/FileSystem.h"
#include "quorbel/descriptor/DescriptorFetch.h"
#include "quorbel/integrity/PackageDigest.h"
#include "quorbel/sources/PartialDownload.h"

namespace qb {
namespace {

// Room kept free on the disk a package downloads to.
constexpr int64_t kFreeSpaceMargin = int64_t{64} << 10;

// A signed size: decimal digits only.
std::optional<int64_t> SizeOf(const std::string& text) {
    return text.size() > 18 ? std::nullopt : km::ParseDigits<int64_t>(text);
}

// How large a package without a signed size may grow: the build's cap, and
// no more than the disk it lands on can hold.
int64_t UnsignedLimit(const TRunContext& context, const km::TDir& folder) {
    int64_t limit = context.Request.Settings.MaxPackageBytes;
    struct statvfs disk {};
    if (::fstatvfs(folder.Fd(), &disk) == 0) {
        const auto free = static_cast<int64_t>(disk.f_bavail) * static_cast<int64_t>(disk.f_frsize);
        limit = std::min(limit, std::max<int64_t>(free - kFreeSpaceMargin, 1));
    }
    return limit;
}

TFailure Failed(TTypeResult result, TProblem problem) {
    return {result, std::move(problem)};
}

// Where a download lands: in the partial download an earlier run may have
// left half done, to be continued; where that cannot be kept, in the run's
// own working folder.
struct TLanding {
    std::unique_ptr<TPartialDownload> Partial;
    const km::TDir* Folder = nullptr;
    std::string Name;

    // The file as it lies there is removed (what failed, or was stopped).
    void Remove() const { km::Fs().UnlinkAt(Folder->Fd(), Name.c_str(), 0); }
};

TLanding LandingOf(const TRunContext& context, const TConfigInfoXmlData& entry,
                   const std::string& type, const std::string& url) {
    TLanding landing;
    landing.Partial = std::make_unique<TPartialDownload>(
        context.Folders.KeptDownloads(context.Request.KeptDownloadsDir),
        PartialDownloadKey(context.Project, type, url,
                           !entry.Sha256.empty() ? entry.Sha256 : entry.Date));
    const bool kept = landing.Partial->Usable();
    landing.Folder = kept ? &landing.Partial->Folder() : &context.DownloadDir.Dir();
    landing.Name = kept ? landing.Partial->Name() : PackageFileName(url);
    return landing;
}

// The package's SHA-256 computed as it arrives: no second pass over it,
// unless the body did not arrive in one piece from its start. Every build
// keeps it, to know the package again should it come back.
class TArrivingDigest {
  public:
    void Arrived(int64_t offset, const char* data, size_t size) {
        if (offset == 0) {
            fSha.Reset();
            fHashed = 0;
            fInOrder = true;
        }
        fInOrder = fInOrder && offset == fHashed;
        fSha.Update(data, size);
        fHashed += static_cast<int64_t>(size);
    }

    // The file as it stands counts: a body that started over, or a file cut
    // shorter than what was hashed (size), is hashed again from the file.
    std::string Of(int64_t size, const km::TUniqueFd& file) {
        if (fInOrder && fHashed == size) {
            return fSha.FinalHex();
        }
        return file.Valid() ? km::Sha256OfFile(file.Get()).value_or("") : "";
    }

  private:
    km::TSha256 fSha;
    int64_t fHashed = 0;
    bool fInOrder = true;
};

// The download of url into landing, never beyond signedSize (0: no signed
// size; then the build's cap and the disk's room), hashed into digest.
TFetchResult Download(const TRunContext& context, const TConfigInfoXmlData& entry,
                      const std::string& url, TLanding& landing, int64_t signedSize,
                      TArrivingDigest& digest) {
    TPartialDownload& partial = *landing.Partial;
    // What progress is measured against: the descriptor's size, signed or
    // not (it only draws a bar).
    context.Expecting(SizeOf(entry.Size).value_or(0));
    TFetchOptions options =
        context.FetchOptions(signedSize > 0 ? signedSize : UnsignedLimit(context, *landing.Folder));
    options.Resume = partial.Usable() ? &partial.State() : nullptr;
    options.Observer = [&digest](int64_t offset, const char* data, size_t size) {
        digest.Arrived(offset, data, size);
    };
    const TFetchResult fetched = context.World.Fetcher.Fetch(
        url, *landing.Folder, landing.Name, options,
        [&](int64_t count) { context.Received(count); }, context.ShouldStop);
    // Kept for the next run: what a stop or a broken line ended, never what
    // the server refused or what grew too large.
    const bool interrupted = fetched.Status == TFetchResult::TStatus::Stopped ||
                             (fetched.Status == TFetchResult::TStatus::Failed &&
                              !fetched.TooLarge && fetched.HttpStatus == 0);
    if (!interrupted) {
        partial.State() = {};
    }
    partial.Finish(fetched.Status == TFetchResult::TStatus::Done);
    return fetched;
}

// Why a download that did not end whole failed (what it left removed).
TFailure NotDownloaded(const std::string& url, const TFetchResult& fetched, const TLanding& landing,
                       int64_t signedSize) {
    landing.Remove();
    if (fetched.TooLarge && signedSize > 0) {
        return Failed(TTypeResult::Damaged,
                      {TProblemId::PackageTooLarge, {url, std::to_string(signedSize)}});
    }
    return Failed(fetched.Status == TFetchResult::TStatus::Stopped ? TTypeResult::Stopped
                                                                   : TTypeResult::DownloadFailed,
                  FetchProblem(url, fetched));
}

// The whole download as a package: open, with its digest, checked where it
// must be.
TResult<TFetchedPackage> Arrived(const TRunContext& context, const TConfigInfoXmlData& entry,
                                 const std::string& url, bool verify, const TFetchResult& fetched,
                                 TLanding& landing, TArrivingDigest& digest) {
    if (context.StopRequested()) {
        landing.Remove();
        return Failed(TTypeResult::StoppedAfterDownload, {TProblemId::Stopped, {}});
    }
    if (fetched.Size == 0) {
        // An empty answer (a resume answered by an empty 200, say) is a
        // damaged package, not an archive without entries.
        landing.Remove();
        return Failed(TTypeResult::Damaged,
                      {TProblemId::LibraryText, {"Unhandled Archive Type", ": " + url}});
    }
    TFetchedPackage attempt;
    attempt.Folder = landing.Folder->Dup();
    attempt.Name = landing.Name;
    attempt.Archive.Reset(landing.Folder->OpenBeneath(landing.Name, O_RDONLY));
    attempt.Digest = digest.Of(fetched.Size, attempt.Archive);
    if (verify && attempt.Digest != entry.Sha256) {
        return Failed(TTypeResult::Damaged,
                      {TProblemId::DigestMismatch,
                       {url, IsSha256Hex(entry.Sha256) ? entry.Sha256 : "?", attempt.Digest}});
    }
    attempt.Partial = std::move(landing.Partial);
    return attempt;
}

}  // namespace

TResult<TFetchedPackage> FetchFromSource(const TRunContext& context,
                                         const TConfigInfoXmlData& entry, const std::string& type,
                                         const std::string& url, bool verify) {
    TLanding landing = LandingOf(context, entry, type, url);
    TArrivingDigest digest;
    const int64_t signedSize = context.Signed() ? SizeOf(entry.Size).value_or(0) : 0;
    const TFetchResult fetched = Download(context, entry, url, landing, signedSize, digest);
    if (fetched.Status != TFetchResult::TStatus::Done) {
        return NotDownloaded(url, fetched, landing, signedSize);
    }
    return Arrived(context, entry, url, verify, fetched, landing, digest);
}

}  // namespace qb
