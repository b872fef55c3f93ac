#include "quorbel/TypeUpdate.h"

#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <optional>

#include "common/base/KmDebug.h"
#include "common/base/SysError.h"
#include "common/files/FileSystem.h"
#include "common/files/WorkDir.h"
#include "quorbel/DeltaUpdate.h"
#include "quorbel/FollowUpPath.h"
#include "quorbel/InstalledDigests.h"
#include "quorbel/LocalArchive.h"
#include "quorbel/PackageDigest.h"
#include "quorbel/PackageFetch.h"
#include "quorbel/PackageInstall.h"
#include "quorbel/PackageOffer.h"

namespace qb {
namespace {

// Deletes the waiting archive (when it still is the file open as fd).
void DeleteWaiting(int fd, const TTypeFolders& folders, const std::string& why) {
    km::DebugWarning(
        "package archive " + folders.ArchivePath + folders.ArchiveName + " deleted: " + why,
        "ConfigUpdater");
    struct stat opened {};
    struct stat named {};
    if (::fstat(fd, &opened) == 0 && folders.Archive.StatAt(folders.ArchiveName, named) == 0 &&
        km::SameFile(opened, named)) {
        km::Fs().UnlinkAt(folders.Archive.Fd(), folders.ArchiveName.c_str(), 0);
    }
}

// Whether the waiting archive open as fd (whose digest is digest) may be
// installed. Without keys the trust rule (who could have put it there,
// OpenTrustedArchive) decides, and an administrator may put back an earlier
// package to repair a folder. Where signing is in play only the download
// whose digest was verified is, and never one installed before (put back,
// it would roll the product back); any other is deleted.
bool MayInstallWaiting(const TRunContext& context, int fd, const std::string& digest,
                       const TTypeFolders& folders, const std::string& type) {
    if (!context.Signed()) {
        return true;
    }
    if (WasInstalled(context.World.Settings, context.Project, type, digest)) {
        DeleteWaiting(fd, folders, "it was installed before (a replay)");
        return false;
    }
    const std::string recorded =
        context.World.Settings.Read(ArchiveDigestRegKey(context.Project, type), "");
    if (!recorded.empty() && digest == recorded) {
        return true;
    }
    DeleteWaiting(fd, folders, "it is not a verified download");
    return false;
}

// -9, with its problem, when the follow-up program of the install package
// in the held folder package lies outside it; 0 otherwise.
int32_t CheckFollowUp(const km::TDir& package, const std::string& toRun, TTypeReport& report) {
    if (IsInsidePackage(package, toRun)) {
        return 0;
    }
    SetFailure(report, -9, {TProblemId::FollowUpOutside, {toRun}});
    return -9;
}

// Looks at type's folder in the configuration folder again (a waiting
// archive installed may have replaced it); changes nothing.
void LookAtTypeFolder(const TRunContext& context, const TUpdateType& type, TTypeFolders& folders) {
    TSharedFolder found = LookAtSharedFolder(context.Folders.Config(), type.Name);
    folders.Archive = std::move(found.Held);
    folders.ArchiveTrust = found.Trust;
    if (type.Target != TTargetFolder::InstallFolder) {
        folders.Target = folders.Archive.Dup();
    }
}

// Where type's package waits and goes, as the run finds them: nothing is
// made, moved or set aside here. Throws km::Exception when an install
// package's folder cannot be made.
TTypeFolders FindFolders(const TRunContext& context, const TUpdateType& type,
                         std::optional<km::TWorkDir>& installFolder) {
    TTypeFolders folders;
    folders.ArchiveName = std::string(type.Name) + ".zip";
    if (type.Archive == TArchiveFolder::NewTempFolder) {
        // An install package's folder: new for every run, kept only when it
        // received a package.
        installFolder.emplace(context.Folders.PrivateTemp(), "~qo");
        folders.Archive = installFolder->Dir().Dup();
        folders.ArchivePath = installFolder->Path();
        folders.ArchiveTrust = TSharedTrust::Own;
    } else {
        folders.ArchivePath = context.Folders.ConfigPath() + type.Name + "/";
    }
    if (type.Target == TTargetFolder::InstallFolder) {
        folders.Target = context.Folders.Install().Dup();
        folders.TargetPath = context.Folders.InstallPath();
    } else {
        folders.Target = folders.Archive.Dup();
        folders.TargetPath = folders.ArchivePath;
    }
    if (type.Archive == TArchiveFolder::ConfigSubfolder) {
        LookAtTypeFolder(context, type, folders);
    }
    return folders;
}

// Makes the type's folder where none stands, now that a package is to be
// installed; "" or why it cannot be made.
std::string MakeMissingFolder(const TRunContext& context, const TUpdateType& type,
                              TTypeFolders& folders) {
    if (folders.Archive.Valid() || folders.ArchiveTrust != TSharedTrust::Missing) {
        return {};
    }
    if (!context.Folders.EnsureConfig() ||
        (km::Fs().MkdirAt(context.Folders.Config().Fd(), type.Name, 0777) != 0 &&
         errno != EEXIST)) {
        return km::SysErrorMessage(errno != 0 ? errno : ENOENT) + ": " + folders.ArchivePath;
    }
    LookAtTypeFolder(context, type, folders);
    if (folders.ArchiveTrust != TSharedTrust::Own) {
        return km::SysErrorMessage(EEXIST) + ": " + folders.ArchivePath;
    }
    return {};
}

TTypeReport UpdateType(const TRunContext& context, const TUpdateType& type,
                       const TDescriptor& descriptor, const std::string& password) {
    TTypeReport report;
    report.Type = type.Name;
    // A refused descriptor installs nothing, a waiting archive neither.
    if (descriptor.Missing == TOutcome::Refused) {
        SetFailure(report, -5, descriptor.Problem, TOutcome::Refused);
        return report;
    }
    const bool hasFollowUp = type.InstalledBit == kFollowUpBit;
    if (type.Archive != TArchiveFolder::NewTempFolder && context.Folders.ConfigPath().empty()) {
        // Without a recorded data folder the folders would be relative to
        // whatever the current folder is: never touch those. A descriptor
        // that could not be fetched is the cause the user must hear of first.
        if (!descriptor.Xml) {
            SetFailure(report, -4, descriptor.Problem, descriptor.Missing);
        } else {
            SetFailure(report, -7, {TProblemId::NoDataFolder, {}});
        }
        return report;
    }
    std::optional<km::TWorkDir> installFolder;
    TTypeFolders folders;
    try {
        folders = FindFolders(context, type, installFolder);
    } catch (const std::exception& e) {
        SetFailure(report, -2, {TProblemId::Message, {e.what()}});
        return report;
    }
    const std::string dateKey = LastConfigUpdateRegKey(context.Project, type.Name);
    std::string lastConfigUpdate;

    // Opened once: what is checked is what gets unpacked.
    const km::TUniqueFd waiting = OpenTrustedArchive(folders.Archive, folders.ArchiveName);
    const std::string waitingDigest = waiting.Valid() ? DigestOfFile(waiting.Get()) : "";
    if (waiting.Valid() &&
        MayInstallWaiting(context, waiting.Get(), waitingDigest, folders, type.Name)) {
        report.Code =
            UpdateFromConfigZip(context, waiting.Get(), "", type, folders, password, report);
        if (report.Code == 0) {
            RecordInstalled(context.World.Settings, context.Project, type.Name, waitingDigest);
            report.Installed = true;
            report.Outcome = TOutcome::Installed;
            report.Source = TPackageSource::Local;
            lastConfigUpdate = "init";
            context.World.Settings.Write(dateKey, "init");
        } else if (report.Code == -2) {
            report.Message = report.Problem;
        }
    }
    if (!descriptor.Xml) {
        report.Code = -4;
        if (!report.Installed) {
            report.Outcome = descriptor.Missing;
            report.Problem = descriptor.Problem;
        }
        return report;
    }
    lastConfigUpdate = context.World.Settings.Read(dateKey, lastConfigUpdate);
    const TConfigInfoXmlData entry = GetConfigInfoXmlData(context, *descriptor.Xml, type.Name);
    context.FollowUp.ToRun = entry.ToRun;
    context.FollowUp.RunParams = entry.RunParams;
    if (!OffersNewPackage(entry, lastConfigUpdate)) {
        report.Code = -1001;
        report.Outcome = report.Installed ? TOutcome::Installed : TOutcome::Current;
        return report;
    }
    if (hasFollowUp && context.Request.DeferInstall) {
        // Left to the window, where a person starts its program.
        report.Code = -1001;
        report.Outcome = report.Installed ? TOutcome::Installed : TOutcome::Deferred;
        report.Url = entry.Url;
        return report;
    }
    if (report.Installed && type.Archive == TArchiveFolder::ConfigSubfolder) {
        LookAtTypeFolder(context, type, folders);  // the waiting archive's release
    }
    switch (InstallFromDelta(context, entry, type, folders, password, lastConfigUpdate, report)) {
        case TDeltaResult::Installed:
            context.World.Settings.Write(dateKey, entry.Date);
            if (IsSha256Hex(entry.Sha256)) {
                RecordInstalled(context.World.Settings, context.Project, type.Name, entry.Sha256);
            }
            report.Code = 0;
            report.Installed = true;
            report.Outcome = TOutcome::Installed;
            return report;
        case TDeltaResult::Stopped:
            return report;
        case TDeltaResult::NotUsed:
            break;
    }
    TDownload download = DownloadConfigZipIfNew(context, entry, lastConfigUpdate, report);
    int32_t code = download.Code;
    if (code == 0 && hasFollowUp) {
        code = CheckFollowUp(folders.Target, entry.ToRun, report);  // before anything is unpacked
    }
    if (code != 0) {
        report.Code = code;
        if (code == -1001) {
            report.Outcome = report.Installed ? TOutcome::Installed : TOutcome::Current;
        }
        return report;
    }
    // Only now that there is something to install does the type's folder
    // change: made where it is missing; a folder the run does not enter is
    // replaced as a whole (dev, partner) or left alone (patch), and the
    // package stays in the run's own folders meanwhile.
    if (download.PlaceError.empty()) {
        download.PlaceError = MakeMissingFolder(context, type, folders);
        if (!download.PlaceError.empty()) {
            download.Archive.Reset();
        }
    }
    PlaceDownload(download, folders.Archive, folders.ArchiveName);
    code = UpdateFromConfigZip(context, download.Archive.Get(), download.PlaceError, type, folders,
                               password, report, &download.PlacedCopy);
    if (code == 0 && hasFollowUp) {
        code = CheckFollowUp(folders.Target, entry.ToRun, report);  // a link in the package
        if (code != 0) {
            km::DeleteContent(folders.Target);  // the package's own new folder
        }
    }
    report.Code = code;
    if (code != 0) {
        return report;
    }
    context.World.Settings.Write(dateKey, lastConfigUpdate);
    RecordInstalled(context.World.Settings, context.Project, type.Name, download.Digest);
    report.Installed = true;
    report.Outcome = TOutcome::Installed;
    if (installFolder) {
        installFolder->Keep();
        // The program is started from this very folder, never by its path.
        context.FollowUp.Held = std::make_shared<const km::TDir>(installFolder->Dir().Dup());
    }
    return report;
}

}  // namespace

TTypeReport UpdateForConfigType(const TRunContext& context, const TUpdateType& type,
                                const TDescriptor& descriptor, const std::string& password) {
    TTypeReport report = UpdateType(context, type, descriptor, password);
    // The window's box shows the last package that could not be installed,
    // whatever came after it.
    if (report.Code == -2) {
        report.Message = report.Problem;
    }
    return report;
}

}  // namespace qb
