#include "quorbel/run/TypeUpdate.h"

#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <optional>

#include "common/base/KmDebug.h"
#include "common/base/SysError.h"
#include "common/crypto/Crypto.h"
#include "common/files/FileSystem.h"
#include "common/files/FolderMode.h"
#include "common/files/WorkDir.h"
#include "quorbel/delta/DeltaUpdate.h"
#include "quorbel/descriptor/PackageOffer.h"
#include "quorbel/install/FollowUpPath.h"
#include "quorbel/install/PackageInstall.h"
#include "quorbel/install/PackagePlacement.h"
#include "quorbel/integrity/FolderDigest.h"
#include "quorbel/integrity/InstalledDigests.h"
#include "quorbel/integrity/PackageDigest.h"
#include "quorbel/integrity/PublishedTime.h"
#include "quorbel/integrity/TrustedEntries.h"
#include "quorbel/model/PracticeControl.h"
#include "quorbel/model/SettingsNames.h"
#include "quorbel/run/OfferDecision.h"
#include "quorbel/run/PackageDownload.h"
#include "quorbel/run/PracticeRecord.h"
#include "quorbel/run/PracticeStatus.h"
#include "quorbel/run/ReleaseTiming.h"
#include "quorbel/run/TypeState.h"

namespace qb {
namespace {

class TTypeUpdate {
  public:
    TTypeUpdate(const TRunContext& context, TPackageSources& sources, const TUpdateType& type,
                const std::string& password)
        : fContext(context),
          fSources(sources),
          fType(type),
          fPassword(password),
          fDateKey(LastConfigUpdateRegKey(context.Project, type.Name)) {
        fReport.Type = type.Name;
    }

    TTypeReport Run(const TDescriptor& descriptor);

  private:
    bool HasFollowUp() const { return fType.InstalledBit == kFollowUpBit; }
    bool InConfigFolder() const { return fType.Archive == TArchiveFolder::ConfigSubfolder; }
    void Fail(const TFailure& failure) { fReport.Fail(failure.Result, failure.Problem); }

    void ReportHeld(const TDescriptor& descriptor);
    bool HasDataFolder(const TDescriptor& descriptor);
    bool FindFolders();
    void LookAtTypeFolder();
    std::string MakeMissingFolder();
    bool MayInstallWaiting(int fd, const std::string& digest);
    void DeleteWaiting(int fd, const std::string& why);
    void InstallWaiting();
    void EndWithoutDescriptor(const TFailure& failure);
    void InstallOffered(const TConfigInfoXml& descriptor);
    void InstallNew(const TConfigInfoXmlData& entry);
    void InstallDownloaded(const TConfigInfoXmlData& entry);
    bool FollowUpInside(const TConfigInfoXmlData& entry);
    void Installed(const std::string& date, const std::string& digest);
    void RecordPracticeRelease(const std::string& date);
    void AdoptPracticeState();

    const TRunContext& fContext;
    TPackageSources& fSources;
    const TUpdateType& fType;
    const std::string& fPassword;
    const std::string fDateKey;
    TTypeState fState;
    TTypeReport fReport;
    TTypeFolders fFolders;
    // What stands at the type's name in the configuration folder: only an
    // Own or Product folder is held and entered.
    TSharedTrust fTrust = TSharedTrust::Missing;
    // An install package's folder: new for every run, kept only when it
    // received a package.
    std::optional<km::TWorkDir> fInstallFolder;
    std::string fLastConfigUpdate;
};

// Looks at the type's folder in the configuration folder (again: a waiting
// archive installed may have replaced it); changes nothing.
void TTypeUpdate::LookAtTypeFolder() {
    TSharedFolder found = LookAtSharedFolder(fContext.Folders.Config(), fType.Name);
    fFolders.Archive = std::move(found.Held);
    fTrust = found.Trust;
    if (fType.Target != TTargetFolder::InstallFolder) {
        fFolders.Target = fFolders.Archive.Dup();
    }
}

// Where the package waits and goes, as the run finds them: nothing is made,
// moved or set aside here. False (the report says why) when there is no
// place for it at all.
bool TTypeUpdate::FindFolders() {
    fFolders.ArchiveName = std::string(fType.Name) + ".zip";
    if (!InConfigFolder()) {
        try {
            fInstallFolder.emplace(fContext.Folders.PrivateTemp(), "~qo");
        } catch (const std::exception& e) {
            fReport.Fail(TTypeResult::Damaged, {TProblemId::Message, {e.what()}});
            return false;
        }
        fFolders.Archive = fInstallFolder->Dir().Dup();
        fFolders.ArchivePath = fInstallFolder->Path();
        fTrust = TSharedTrust::Own;
    } else {
        fFolders.ArchivePath = fContext.Folders.ConfigPath() + fType.Name + "/";
    }
    if (fType.Target == TTargetFolder::InstallFolder) {
        fFolders.Target = fContext.Folders.Install().Dup();
        fFolders.TargetPath = fContext.Folders.InstallPath();
    } else {
        fFolders.Target = fFolders.Archive.Dup();
        fFolders.TargetPath = fFolders.ArchivePath;
    }
    if (InConfigFolder()) {
        LookAtTypeFolder();
    }
    return true;
}

// Makes the type's folder where none stands, now that a package is to be
// installed; "" or why it cannot be made.
std::string TTypeUpdate::MakeMissingFolder() {
    if (fFolders.Archive.Valid() || fTrust != TSharedTrust::Missing) {
        return {};
    }
    if (!fContext.Folders.EnsureConfig() ||
        (km::Fs().MkdirAt(fContext.Folders.Config().Fd(), fType.Name, 0777) != 0 &&
         errno != EEXIST)) {
        return km::SysErrorMessage(errno != 0 ? errno : ENOENT) + ": " + fFolders.ArchivePath;
    }
    LookAtTypeFolder();
    if (fTrust != TSharedTrust::Own) {
        return km::SysErrorMessage(EEXIST) + ": " + fFolders.ArchivePath;
    }
    km::FitFolderMode(fFolders.Archive.Fd(), fContext.Folders.Config().Fd());
    return {};
}

void TTypeUpdate::DeleteWaiting(int fd, const std::string& why) {
    km::DebugWarning(
        "package archive " + fFolders.ArchivePath + fFolders.ArchiveName + " deleted: " + why,
        "ConfigUpdater");
    DeleteArchiveIfSame(fFolders.Archive, fFolders.ArchiveName, fd);
}

// Whether the waiting archive open as fd (whose digest is digest) may be
// installed. Without keys the trust rule (who could have put it there,
// OpenTrustedArchive) decides, and an administrator may put back an earlier
// package to repair a folder. Where signing is in play only the download
// whose digest was verified is, and never one installed before (put back,
// it would roll the product back); any other is deleted.
bool TTypeUpdate::MayInstallWaiting(int fd, const std::string& digest) {
    if (!fContext.Signed()) {
        return true;
    }
    if (WasInstalled(fContext.World.Settings, fContext.Project, fType.Name, digest)) {
        DeleteWaiting(fd, "it was installed before (a replay)");
        return false;
    }
    const std::string recorded =
        fContext.World.Settings.Read(ArchiveDigestRegKey(fContext.Project, fType.Name), "");
    if (!recorded.empty() && digest == recorded) {
        return true;
    }
    DeleteWaiting(fd, "it is not a verified download");
    return false;
}

// A package waiting in the type's folder is installed at once and recorded
// as "init". Opened once: what is checked is what gets unpacked.
void TTypeUpdate::InstallWaiting() {
    const km::TUniqueFd waiting = OpenTrustedArchive(fFolders.Archive, fFolders.ArchiveName);
    const std::string digest = waiting.Valid() ? km::Sha256OfFile(waiting.Get()).value_or("") : "";
    if (!waiting.Valid() || !MayInstallWaiting(waiting.Get(), digest)) {
        return;
    }
    const TResult<TDone> installed =
        UpdateFromConfigZip(fContext, waiting.Get(), "", fType, fFolders, fPassword);
    if (!installed) {
        Fail(installed.Failure());
        if (fReport.Result == TTypeResult::Damaged) {
            fReport.Message = fReport.Problem;
        }
        return;
    }
    Installed("init", digest);
    fReport.Source = TPackageSource::Local;
}

// The follow-up program of an install package must lie inside it: before
// anything is unpacked, and again in what was unpacked (a link in it).
bool TTypeUpdate::FollowUpInside(const TConfigInfoXmlData& entry) {
    if (!HasFollowUp() || IsInsidePackage(fFolders.Target, entry.ToRun)) {
        return true;
    }
    fReport.Fail(TTypeResult::FollowUpOutside, {TProblemId::FollowUpOutside, {entry.ToRun}});
    return false;
}

void TTypeUpdate::Installed(const std::string& date, const std::string& digest) {
    fLastConfigUpdate = date;
    fContext.World.Settings.Write(fDateKey, date);
    RecordInstalled(fContext.World.Settings, fContext.Project, fType.Name, digest);
    fReport.Installed = true;
    fReport.Result = TTypeResult::Installed;
    fReport.Problem = {};
    if (fState.Practice) {
        RecordPracticeRelease(date);
    }
}

// What now stands in the practice's shared folder, for every workstation:
// the release, its digest, and who put it there when.
void TTypeUpdate::RecordPracticeRelease(const std::string& date) {
    const km::TDir& config = fContext.Folders.Config();
    if (!config.Valid() || !IsRecordableDate(date)) {
        return;
    }
    bool unreadable = false;
    TPracticeRecord record = PracticeRecordOf(config, fContext.Project, fType.Name, &unreadable);
    if (unreadable) {
        // Written over, it would lose the releases taken back and the
        // controls it holds.
        km::DebugWarning(std::string(fType.Name) +
                             ": the practice's record cannot be read; the release is not recorded",
                         "ConfigUpdater");
        return;
    }
    record.Release = TRecordedRelease{date, EntryDigest(config, fType.Name).value_or("?"),
                                      ThisHostName(), PublishedTimeOf(fContext.World.Clock.Now())};
    SavePracticeRecord(config, record);
}

// A practice's type: what its record says stands in the shared folder is
// what this workstation has, whoever installed it; a folder that no longer
// matches is said so (and installed afresh below).
void TTypeUpdate::AdoptPracticeState() {
    for (const std::string& setting : fState.Ignored) {
        fReport.Warnings.push_back({TProblemId::PracticeControlIgnored, {fType.Name, setting}});
        km::DebugWarning(ProblemTextGerman(fReport.Warnings.back()), "ConfigUpdater");
    }
    if (!fState.Record) {
        return;
    }
    if (fState.FolderChanged && fState.Record->Release) {
        const TRecordedRelease& release = *fState.Record->Release;
        fReport.Warnings.push_back(
            {TProblemId::FolderChanged, {fType.Name, release.Date, release.Host, release.Time}});
        return;
    }
    if (fContext.World.Settings.Read(fDateKey, "") != fState.Recorded) {
        km::DebugLog(std::string(fType.Name) + ": the practice's folder holds release " +
                         fState.Recorded + "; recorded for this workstation",
                     "ConfigUpdater");
        fContext.World.Settings.Write(fDateKey, fState.Recorded);
    }
}

// The entry's package downloaded whole and installed. Only now that there
// is something to install does the type's folder change: made where it is
// missing. The package waits there (for the next run, should this one be
// killed) only where the folder is the run's own; in a product user's
// folder or anything the run does not enter, and wherever it cannot be put,
// it stays in the run's own folders and is installed from there.
void TTypeUpdate::InstallDownloaded(const TConfigInfoXmlData& entry) {
    TResult<TFetchedPackage> fetched =
        DownloadConfigZipIfNew(fContext, fSources, entry, fLastConfigUpdate, fReport);
    if (!fetched) {
        Fail(fetched.Failure());
        return;
    }
    if (!FollowUpInside(entry)) {
        return;
    }
    std::string why = MakeMissingFolder();
    struct stat copy {};
    if (why.empty() && fTrust == TSharedTrust::Own) {
        why = PlaceArchive(fetched->Archive.Get(), fetched->Folder, fetched->Name, fFolders.Archive,
                           fFolders.ArchiveName, copy);
        fetched->Moved = why.empty();
    }
    if (!why.empty()) {
        km::DebugLog("package " + entry.Url + " installed from the run's own copy: " + why,
                     "ConfigUpdater");
    }
    const TResult<TDone> installed = UpdateFromConfigZip(fContext, fetched->Archive.Get(), "",
                                                         fType, fFolders, fPassword, &copy);
    if (!installed) {
        Fail(installed.Failure());
        return;
    }
    if (!FollowUpInside(entry)) {
        km::DeleteContent(fFolders.Target);  // the package's own new folder
        return;
    }
    Installed(fLastConfigUpdate, fetched->Digest);
    if (fInstallFolder) {
        fInstallFolder->Keep();
        // The program is started from this very folder, never by its path.
        fContext.FollowUp.Held = std::make_shared<const km::TDir>(fInstallFolder->Dir().Dup());
    }
}

void TTypeUpdate::InstallNew(const TConfigInfoXmlData& entry) {
    if (fReport.Installed && InConfigFolder()) {
        LookAtTypeFolder();  // the waiting archive's release
    }
    switch (InstallFromDelta(fContext, fSources, entry, fType, fFolders, fPassword,
                             fLastConfigUpdate, fReport)) {
        case TDeltaResult::Installed:
            Installed(entry.Date, IsSha256Hex(entry.Sha256) ? entry.Sha256 : "");
            return;
        case TDeltaResult::Stopped:
            return;
        case TDeltaResult::NotUsed:
            InstallDownloaded(entry);
            return;
    }
}

// Held by the administrator: nothing of the type moves, a waiting archive
// neither. A hold decides what is installed, never what the run tells: a
// descriptor that could not be fetched is reported as for any type.
void TTypeUpdate::ReportHeld(const TDescriptor& descriptor) {
    if (!descriptor) {
        Fail(descriptor.Failure());
        return;
    }
    fReport.Result = TTypeResult::Held;
    const TConfigInfoXmlData entry =
        GetConfigInfoXmlData(fContext, *descriptor.Value(), fType.Name);
    fReport.Offered = OffersPackage(entry) ? entry.Date : std::string();
}

// Whether the type has a place: a type in the data folder has none without
// a data folder held, never one relative to the current folder, never one
// made up. False (the report says why, a descriptor that could not be
// fetched first: it is the cause the user must hear of) when it has none.
bool TTypeUpdate::HasDataFolder(const TDescriptor& descriptor) {
    if (!InConfigFolder()) {
        return true;
    }
    TProblem problem = fContext.Folders.DataFolderProblem();
    if (problem.Empty()) {
        return true;
    }
    const TTypeResult result = problem.Id == TProblemId::PlaceFailed ? TTypeResult::PlaceFailed
                                                                     : TTypeResult::FolderMissing;
    Fail(descriptor ? TFailure{result, std::move(problem)} : descriptor.Failure());
    return false;
}

// No descriptor: the type ends as the fetch did, its problem told unless a
// waiting archive was installed.
void TTypeUpdate::EndWithoutDescriptor(const TFailure& failure) {
    fReport.Result = failure.Result;
    if (!fReport.Installed) {
        fReport.Problem = failure.Problem;
    }
}

// The descriptor's entry for the type decides what is installed now.
void TTypeUpdate::InstallOffered(const TConfigInfoXml& descriptor) {
    // A waiting archive installed recorded "init"; otherwise what the type
    // has is what its state says.
    fLastConfigUpdate = fReport.Installed
                            ? fContext.World.Settings.Read(fDateKey, fLastConfigUpdate)
                            : fState.Recorded;
    const TConfigInfoXmlData entry = GetConfigInfoXmlData(fContext, descriptor, fType.Name);
    fContext.FollowUp.ToRun = entry.ToRun;
    fContext.FollowUp.RunParams = entry.RunParams;
    // Left to the window, where a person starts its program, under
    // --no-follow-up.
    const TTypeResult decided =
        DecideOffer(fContext, fState, entry, fLastConfigUpdate,
                    HasFollowUp() && fContext.Request.DeferInstall, fReport);
    if (decided == TTypeResult::Installed) {
        InstallNew(entry);
    } else {
        fReport.Result = decided;
    }
}

TTypeReport TTypeUpdate::Run(const TDescriptor& descriptor) {
    // A refused descriptor installs nothing, a waiting archive neither.
    if (!descriptor && descriptor.Failure().Result == TTypeResult::Refused) {
        Fail(descriptor.Failure());
        return fReport;
    }
    fState = TypeStateOf(fContext.Project, fContext.World.Settings, fContext.Folders.Config(),
                         fType.Name);
    AdoptPracticeState();
    if (fState.Held) {
        ReportHeld(descriptor);
        return fReport;
    }
    if (!HasDataFolder(descriptor) || !FindFolders()) {
        return fReport;
    }
    InstallWaiting();
    if (!descriptor) {
        EndWithoutDescriptor(descriptor.Failure());
        return fReport;
    }
    InstallOffered(*descriptor.Value());
    return fReport;
}

}  // namespace

TTypeReport UpdateForConfigType(const TRunContext& context, TPackageSources& sources,
                                const TUpdateType& type, const TDescriptor& descriptor,
                                const std::string& password) {
    TTypeReport report = TTypeUpdate(context, sources, type, password).Run(descriptor);
    // The window's box shows the last package that could not be installed,
    // whatever came after it.
    if (report.Result == TTypeResult::Damaged) {
        report.Message = report.Problem;
    }
    return report;
}

}  // namespace qb
