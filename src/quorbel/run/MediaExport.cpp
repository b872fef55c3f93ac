#include "quorbel/run/MediaExport.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>

#include "common/base/SysError.h"
#include "common/files/Dir.h"
#include "common/files/FileCopy.h"
#include "common/files/FileSystem.h"
#include "common/files/StagedFile.h"
#include "common/files/TrustedFolder.h"
#include "quorbel/descriptor/DescriptorFetch.h"
#include "quorbel/descriptor/PackageOffer.h"
#include "quorbel/integrity/KeyList.h"
#include "quorbel/integrity/PackageDigest.h"
#include "quorbel/model/ProductFolders.h"
#include "quorbel/model/UpdateTypes.h"
#include "quorbel/run/RunSetUp.h"
#include "quorbel/sources/MediaFetcher.h"

namespace qb {
namespace {

constexpr const char* kSignatureName = "configinfo.xml.sig";
// Every key's signature, for builds that need more than one.
constexpr const char* kSignaturesName = "configinfo.xml.sigs";

// Copies the file name of from into to; "" or why it failed.
std::string CopyInto(const km::TDir& from, const std::string& name, const km::TDir& to,
                     const std::string& toName) {
    const km::TUniqueFd in(from.OpenBeneath(name, O_RDONLY));
    const int err =
        in.Valid() ? km::CopyFileAt(in.Get(), to.Fd(), toName.c_str(), 0644, true) : errno;
    return err == 0 ? std::string() : km::SysErrorMessage(err) + ": " + to.PathOf(toName);
}

// The media folder dir, held. It may lie in a shared one (/tmp): it is
// written only when every folder on its way, links included, belongs to
// this account or root and nobody else may change it, so that nobody else
// can have put it there for root to fill. What is missing of it is made.
km::TDir OpenMediaFolder(const std::string& dir, TExportReport& report) {
    std::string why;
    km::TDir media = km::OpenTrustedFolder(
        dir.starts_with("/") ? dir : std::filesystem::absolute(dir).string(), true, why);
    if (!media.Valid()) {
        report.Problem = {TProblemId::Message, {"The folder " + dir + " cannot be used: " + why}};
    }
    return media;
}

bool IsFileIn(const km::TDir& dir, const char* name) {
    struct stat st {};
    return dir.StatAt(name, st) == 0 && S_ISREG(st.st_mode);
}

// The descriptor's signatures beside it in the working folder, those the
// server has that the descriptor's check did not fetch already: passed on
// for every build that reads the same media, of one key or of several.
// False when a stop ended a fetch.
bool FetchSignature(const TRunContext& context, TExportReport& report) {
    for (const char* name : {kSignatureName, kSignaturesName}) {
        if (IsFileIn(context.DownloadDir.Dir(), name)) {
            continue;
        }
        const TFetchResult fetched = context.World.Fetcher.Fetch(
            context.ServerPath + name, context.DownloadDir.Dir(), name,
            context.FetchOptions(kMaxConfigInfoXmlSize), {}, context.ShouldStop);
        if (fetched.Status == TFetchResult::TStatus::Stopped) {
            report.Stopped = true;
            report.Problem = {TProblemId::Stopped, {}};
            return false;
        }
    }
    report.Signature = IsFileIn(context.DownloadDir.Dir(), kSignatureName) ||
                       IsFileIn(context.DownloadDir.Dir(), kSignaturesName);
    return true;
}

// A build with root keys: the key list, with as many of its versions as one
// walk takes, so that a workstation that trusts an older list (or none yet)
// walks the same way from the media. "" or why it failed.
std::string ExportKeyLists(const TRunContext& context, const km::TDir& media,
                           TExportReport& report) {
    if (context.RootKeys.empty()) {
        return {};
    }
    const km::TDir& work = context.DownloadDir.Dir();
    const std::optional<std::string> newestText =
        km::ReadFileBeneath(work, KeyListName(0), kMaxKeyListBytes);
    const std::optional<TKeyList> newest = newestText ? ParseKeyList(*newestText) : std::nullopt;
    if (!newest) {
        return {};
    }
    for (int64_t version = std::max<int64_t>(1, newest->Version - kMaxKeyListSteps + 1);
         version <= newest->Version; ++version) {
        const std::string name = KeyListName(version == newest->Version ? 0 : version);
        for (const std::string& file : {name, name + ".sig"}) {
            if (!IsFileIn(work, file.c_str())) {
                const TFetchResult fetched = context.World.Fetcher.Fetch(
                    context.ServerPath + file, work, file, context.FetchOptions(kMaxKeyListBytes),
                    {}, context.ShouldStop);
                if (fetched.Status == TFetchResult::TStatus::Stopped) {
                    report.Stopped = true;
                    return "stopped";
                }
                // Media without a step a workstation may need would refuse
                // every descriptor there.
                if (fetched.Status != TFetchResult::TStatus::Done) {
                    return "The key list " + file + " cannot be fetched: " + fetched.Text;
                }
            }
            if (std::string error = CopyInto(work, file, media, file); !error.empty()) {
                return error;
            }
        }
    }
    return {};
}

// Fetches and copies every package the descriptor names into media, as a
// run fetches it, each checked against its digest; their index lines, or
// nothing (the report says why).
std::optional<std::string> ExportPackages(TRunSetUp& setUp, const TConfigInfoXml& descriptor,
                                          const km::TDir& media, TExportReport& report) {
    const TRunContext& context = setUp.Context();
    std::string index;
    for (const TUpdateType& type : kUpdateTypes) {
        if (type.InstallerModeOnly && !context.Request.InstallerMode) {
            continue;
        }
        const TConfigInfoXmlData entry = GetConfigInfoXmlData(context, descriptor, type.Name);
        if (!OffersPackage(entry)) {
            continue;
        }
        if (context.Signed() && !IsSha256Hex(entry.Sha256)) {
            report.Problem = {TProblemId::DigestMismatch, {entry.Url, "?", "-"}};
            return std::nullopt;
        }
        if (context.Observer != nullptr) {
            context.Observer->TypeStarted(type.Name);
        }
        const TResult<TFetchedPackage> fetched = setUp.Sources().Fetch(
            entry, type.Name, {.CheckEverySource = true, .KeepInCache = false});
        if (!fetched) {
            report.Stopped = fetched.Failure().Stopped();
            report.Problem = fetched.Failure().Problem;
            return std::nullopt;
        }
        TExportReport::TPackage package{type.Name,
                                        std::string(type.Name) + "-" + PackageFileName(entry.Url),
                                        0, fetched->Source};
        ::lseek(fetched->Archive.Get(), 0, SEEK_SET);
        if (const int err = km::CopyFileAt(fetched->Archive.Get(), media.Fd(), package.File.c_str(),
                                           0644, true);
            err != 0) {
            report.Problem = {TProblemId::Message,
                              {km::SysErrorMessage(err) + ": " + media.PathOf(package.File)}};
            return std::nullopt;
        }
        struct stat st {};
        if (::fstat(fetched->Archive.Get(), &st) == 0) {
            package.Size = st.st_size;
        }
        index += entry.Url + "\t" + package.File + "\n";
        report.Packages.push_back(package);
    }
    return index;
}

// The descriptor, its signature (or none, not a stale one of an older
// export) and, last, the index: an export cut short before it is never
// taken for one. "" or why it failed.
std::string WriteDescriptorAndIndex(const km::TDir& work, const km::TDir& media, bool signature,
                                    const std::string& index) {
    if (std::string error = CopyInto(work, "configinfo.xml", media, "configinfo.xml");
        !error.empty()) {
        return error;
    }
    for (const char* name : {kSignatureName, kSignaturesName}) {
        if (!signature || !IsFileIn(work, name)) {
            km::Fs().UnlinkAt(media.Fd(), name, 0);
        } else if (std::string error = CopyInto(work, name, media, name); !error.empty()) {
            return error;
        }
    }
    const int err = km::WriteStagedFile(media.Fd(), kMediaIndexName, index, 0644);
    return err == 0 ? std::string()
                    : km::SysErrorMessage(err) + ": " + media.PathOf(kMediaIndexName);
}

}  // namespace

TExportReport ExportMedia(const TRunRequest& request, const TWorld& world, const std::string& dir,
                          const std::function<bool()>& shouldStop, TRunObserver* observer) {
    TExportReport report;
    const TRunStop stop(shouldStop, world.Clock, request.Settings.RunTimeLimit);
    TProductFolders folders(world.Settings);
    TFollowUp followUp;
    TRunSetUp setUp(request, world, stop, observer, folders, followUp);
    const km::TDir media = OpenMediaFolder(dir, report);
    if (!media.Valid()) {
        return report;
    }
    // Until the new index is written, the folder is no export.
    km::Fs().UnlinkAt(media.Fd(), kMediaIndexName, 0);
    const TDescriptor descriptor =
        DownloadConfigInfoXml(setUp.Context(), MachineDescriptorSource(setUp.Context()), false);
    if (!descriptor) {
        report.Stopped = descriptor.Failure().Stopped();
        report.NoDescriptor = !report.Stopped;
        report.Problem = descriptor.Failure().Problem;
        return report;
    }
    if (!FetchSignature(setUp.Context(), report)) {
        return report;
    }
    if (const std::string error = ExportKeyLists(setUp.Context(), media, report); !error.empty()) {
        report.Problem = report.Stopped ? TProblem(TProblemId::Stopped, {})
                                        : TProblem(TProblemId::Message, {error});
        return report;
    }
    const std::optional<std::string> index =
        ExportPackages(setUp, *descriptor.Value(), media, report);
    if (!index) {
        return report;
    }
    if (const std::string error = WriteDescriptorAndIndex(setUp.Context().DownloadDir.Dir(), media,
                                                          report.Signature, *index);
        !error.empty()) {
        report.Problem = {TProblemId::Message, {error}};
    }
    return report;
}

}  // namespace qb
