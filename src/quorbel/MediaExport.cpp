/*
 * Fills a folder with what offline media need: the descriptor, its signature when there is one,
 * each offered package, and an index naming them. ExportMedia builds a run context like an install
 * run's and opens the target through OpenTrustedFolder. It downloads the descriptor without
 * recording its time, then fetches each type's package from the cache, server or mirrors with
 * FetchPackage and copies it in. The index is removed first and written last, and every failure
 * returns the report at once with its problem.
 */
#include "quorbel/MediaExport.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "common/base/SysError.h"
#include "common/files/Dir.h"
#include "common/files/DirTree.h"
#include "common/files/FileSystem.h"
#include "common/files/TrustedFolder.h"
#include "common/files/WorkDir.h"
#include "quorbel/DescriptorFetch.h"
#include "quorbel/InstallPaths.h"
#include "quorbel/MediaFetcher.h"
#include "quorbel/PackageCache.h"
#include "quorbel/PackageDigest.h"
#include "quorbel/PackageOffer.h"
#include "quorbel/ProductFolders.h"
#include "quorbel/RunContext.h"
#include "quorbel/SourceFetch.h"
#include "quorbel/XmlParserGuard.h"

namespace qb {
namespace {

// Copies the file name of from into to; "" or why it failed.
std::string CopyInto(const km::TDir& from, const std::string& name, const km::TDir& to,
                     const std::string& toName) {
    // A failed open reports the open's errno; otherwise the copy's own error code is used. Success
    // gives an empty string, and the failure message names the destination path.
    const km::TUniqueFd in(from.OpenBeneath(name, O_RDONLY));
    const int err =
        in.Valid() ? km::CopyFileAt(in.Get(), to.Fd(), toName.c_str(), 0644, true) : errno;
    return err == 0 ? std::string() : km::SysErrorMessage(err) + ": " + to.PathOf(toName);
}

// The package of entry, fetched as a run fetches it (cache, server, mirrors)
// and checked; Done with the package open, or why not.
TSourceAttempt FetchPackage(const TRunContext& context, const TConfigInfoXmlData& entry,
                            const std::string& type, TPackageSource& source) {
    // Without a valid SHA-256 hex digest, neither the cache nor the mirrors are used, and digest
    // is also what FetchFromSource receives as its verify flag.
    const bool digest = IsSha256Hex(entry.Sha256);
    if (digest && context.Cache != nullptr) {
        // On a hit the cached package lies in the download folder as cached-<digest>.zip; Folder
        // and Name record that file so the caller can delete it after copying.
        const std::string copy = "cached-" + entry.Sha256 + ".zip";
        km::TUniqueFd cached = context.Cache->Lookup(entry.Sha256, context.DownloadDir.Dir(), copy);
        if (cached.Valid()) {
            TSourceAttempt attempt;
            attempt.Status = TSourceAttempt::TStatus::Done;
            attempt.Archive = std::move(cached);
            attempt.Digest = entry.Sha256;
            attempt.Folder = context.DownloadDir.Dir().Dup();
            attempt.Name = copy;
            source = TPackageSource::Cache;
            return attempt;
        }
    }
    std::vector<std::pair<std::string, TPackageSource>> urls{{entry.Url, TPackageSource::Server}};
    if (digest) {
        for (const std::string& mirror : entry.Mirrors) {
            urls.emplace_back(mirror, TPackageSource::Mirror);
        }
    }
    TSourceAttempt attempt;
    // Stops at the first attempt that did not fail (Done or Stopped) and records its kind in
    // source. When every attempt fails, the last one comes back and source keeps its value.
    for (const auto& [url, kind] : urls) {
        if (context.Observer != nullptr) {
            context.Observer->FetchingFrom(type, kind);
        }
        attempt = FetchFromSource(context, entry, type, url, digest);
        if (attempt.Status != TSourceAttempt::TStatus::Failed) {
            source = kind;
            break;
        }
    }
    return attempt;
}

}  // namespace

TExportReport ExportMedia(const TRunRequest& request, const TWorld& world, const std::string& dir,
                          const std::function<bool()>& shouldStop, TRunObserver* observer) {
    // The file-system scope and parser guard last for the whole export. The context gets the
    // combined stop-or-time-limit function and a package cache bounded by the settings.
    const km::TFileSystemScope fileSystem(world.Files);
    const TXmlParserGuard parserGuard;
    TExportReport report;
    TProductFolders folders(world.Settings);
    km::TWorkDir work(folders.PrivateTemp(), "~qb");
    TFollowUp followUp;
    const std::function<bool()> stop = StopOrTimeLimit(request, world, shouldStop);
    TRunContext context = MakeRunContext(request, world, stop, observer, folders, work, followUp);
    TPackageCache cache(folders.Config(), PackageCacheBound(world.Settings));
    context.Cache = &cache;

    // The folder may lie in a shared one (/tmp): it is written only when
    // every folder on its way, links included, belongs to this account or
    // root and nobody else may change it, so that nobody else can have put
    // it there for root to fill. What is missing of it is made.
    std::string why;
    // A relative dir is made absolute first; why carries the reason when the folder is refused.
    const km::TDir media = km::OpenTrustedFolder(
        dir.starts_with("/") ? dir : std::filesystem::absolute(dir).string(), true, why);
    if (!media.Valid()) {
        report.Problem = {TProblemId::Message, {"The folder " + dir + " cannot be used: " + why}};
        return report;
    }

    // Until the new index is written, the folder is no export.
    km::Fs().UnlinkAt(media.Fd(), kMediaIndexName, 0);
    // record is false, so an export never moves the project's recorded publication times.
    const TDescriptor descriptor = DownloadConfigInfoXml(context, false);
    if (!descriptor.Xml) {
        // Without a descriptor, the report is either stopped or NoDescriptor, never both.
        report.Stopped = descriptor.Missing == TOutcome::Stopped;
        report.NoDescriptor = !report.Stopped;
        report.Problem = descriptor.Problem;
        return report;
    }
    const std::string descriptorUrl = context.ServerPath + "configinfo.xml";
    const std::string signatureName = "configinfo.xml.sig";
    if (!context.Signed()) {
        // An unsigned build passes the signature on when the server has one,
        // for the signed builds that read the same media.
        const TFetchResult fetched =
            world.Fetcher.Fetch(descriptorUrl + ".sig", work.Dir(), signatureName,
                                context.FetchOptions(kMaxConfigInfoXmlSize), {}, stop);
        // Only a stop ends the export; a failed fetch just leaves no signature.
        if (fetched.Status == TFetchResult::TStatus::Stopped) {
            report.Stopped = true;
            report.Problem = {TProblemId::Stopped, {}};
            return report;
        }
    }
    struct stat st {};
    // The signature counts only as a regular file in the work folder.
    report.Signature = work.Dir().StatAt(signatureName, st) == 0 && S_ISREG(st.st_mode);

    std::string index;
    for (const TUpdateType& type : kUpdateTypes) {
        // Installer-only types are exported only for an installer-mode request, and entries that
        // offer no package are skipped.
        if (type.InstallerModeOnly && !request.InstallerMode) {
            continue;
        }
        const TConfigInfoXmlData entry = GetConfigInfoXmlData(context, *descriptor.Xml, type.Name);
        if (!OffersPackage(entry)) {
            continue;
        }
        const std::string file = PackageFileName(entry.Url);
        // In a signed build, one offered entry without a digest aborts the whole export before
        // that type is fetched.
        if (context.Signed() && !IsSha256Hex(entry.Sha256)) {
            report.Problem = {TProblemId::DigestMismatch, {entry.Url, "?", "-"}};
            return report;
        }
        if (observer != nullptr) {
            observer->TypeStarted(type.Name);
        }
        // The type's name prefixes the file, so type x with file pkg.zip becomes x-pkg.zip, and
        // two types sharing a file name never overwrite each other.
        TExportReport::TPackage package{type.Name, std::string(type.Name) + "-" + file, 0,
                                        TPackageSource::None};
        const TSourceAttempt attempt = FetchPackage(context, entry, type.Name, package.Source);
        if (attempt.Status != TSourceAttempt::TStatus::Done) {
            report.Stopped = attempt.Status == TSourceAttempt::TStatus::Stopped;
            report.Problem = attempt.Problem;
            return report;
        }
        ::lseek(attempt.Archive.Get(), 0, SEEK_SET);
        const int err =
            km::CopyFileAt(attempt.Archive.Get(), media.Fd(), package.File.c_str(), 0644, true);
        // The fetched file is deleted from its folder whether or not the copy worked; the
        // still-open descriptor serves the fstat below.
        if (attempt.Folder.Valid()) {
            km::Fs().UnlinkAt(attempt.Folder.Fd(), attempt.Name.c_str(), 0);
        }
        if (err != 0) {
            report.Problem = {TProblemId::Message,
                              {km::SysErrorMessage(err) + ": " + media.PathOf(package.File)}};
            return report;
        }
        // If fstat fails, the package's size stays 0.
        if (::fstat(attempt.Archive.Get(), &st) == 0) {
            package.Size = st.st_size;
        }
        // Each index line holds the entry's URL and the exported name, separated by a tab.
        index += entry.Url + "\t" + package.File + "\n";
        report.Packages.push_back(package);
    }

    for (const auto& [from, to] :
         {std::pair<std::string, std::string>{"configinfo.xml", "configinfo.xml"},
          {signatureName, signatureName}}) {
        // The descriptor keeps its own name, and a missing signature is not copied.
        if (from == signatureName && !report.Signature) {
            km::Fs().UnlinkAt(media.Fd(), to.c_str(), 0);  // not a stale one of an older export
            continue;
        }
        if (const std::string error = CopyInto(work.Dir(), from, media, to); !error.empty()) {
            report.Problem = {TProblemId::Message, {error}};
            return report;
        }
    }
    // The index last: an export cut short before it is never taken for one.
    const std::string indexPart = std::string(kMediaIndexName) + ".new";
    // The index is written whole to a .new file in the work folder first, then copied under its
    // final name.
    const km::TUniqueFd out(work.Dir().OpenBeneath(indexPart, O_WRONLY | O_CREAT | O_TRUNC, 0644));
    const int err = out.Valid() ? km::WriteAll(out.Get(), index.data(), index.size()) : errno;
    if (err != 0) {
        report.Problem = {TProblemId::Message,
                          {km::SysErrorMessage(err) + ": " + work.Dir().PathOf(indexPart)}};
        return report;
    }
    // A failed last copy still returns the report with every package listed, but with its problem
    // set.
    if (const std::string error = CopyInto(work.Dir(), indexPart, media, kMediaIndexName);
        !error.empty()) {
        report.Problem = {TProblemId::Message, {error}};
    }
    return report;
}

}  // namespace qb
