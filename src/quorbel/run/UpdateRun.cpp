#include "quorbel/run/UpdateRun.h"

#include <algorithm>
#include <cerrno>
#include <exception>
#include <optional>
#include <set>

#include "common/base/SysError.h"
#include "common/files/Trash.h"
#include "quorbel/descriptor/ConfigInfoXml.h"
#include "quorbel/descriptor/DescriptorFetch.h"
#include "quorbel/install/UpdateLock.h"
#include "quorbel/install/UpdateRecovery.h"
#include "quorbel/integrity/PublishedTime.h"
#include "quorbel/model/ProductFolders.h"
#include "quorbel/model/SettingsNames.h"
#include "quorbel/model/UpdateTypes.h"
#include "quorbel/run/OutcomeReport.h"
#include "quorbel/run/PracticeRecord.h"
#include "quorbel/run/PracticeStatus.h"
#include "quorbel/run/ReleaseCheck.h"
#include "quorbel/run/RunDescriptors.h"
#include "quorbel/run/RunSetUp.h"
#include "quorbel/run/TypeUpdate.h"

namespace qb {
namespace {

// The digests of every package and delta the descriptor names; nothing
// when an entry cannot be read (its type reports that; the cache then keeps
// what it has).
std::optional<std::set<std::string>> NamedDigests(const TConfigInfoXml& xml) {
    std::set<std::string> digests;
    try {
        for (const TUpdateType& type : kUpdateTypes) {
            const TConfigInfoXmlData entry = xml.ReadEntry(type.Name);
            digests.insert(entry.Sha256);
            for (const TDeltaData& delta : entry.Deltas) {
                digests.insert(delta.Sha256);
            }
        }
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return digests;
}

TCheckSpec ReadCheckSpec(const TConfigInfoXml& xml) {
    try {
        return xml.ReadCheck();
    } catch (const std::exception&) {
        return {};
    }
}

// A type whose rollback an earlier run could not finish is not updated
// until it is: it fails with what stands in the way.
TTypeReport Blocked(const TUpdateType& type, const TUnfinishedRollback& unfinished) {
    TTypeReport report;
    report.Type = type.Name;
    report.Fail(TTypeResult::PlaceFailed,
                {TProblemId::RollbackBlocked, {unfinished.Type, unfinished.Why}});
    report.Message = report.Problem;
    return report;
}

void RunTypes(TRunSetUp& setUp, const TRunDescriptors& descriptors,
              const std::vector<TUnfinishedRollback>& unfinished, TRunReport& report) {
    const TRunContext& context = setUp.Context();
    const TRunRequest& request = context.Request;
    for (const TUpdateType& type : kUpdateTypes) {
        if (type.InstallerModeOnly && !request.InstallerMode) {
            continue;
        }
        if (context.Observer != nullptr) {
            context.Observer->TypeStarted(type.Name);
        }
        const std::string password =
            request.Settings.ArchivePasswords
                ? ArchivePasswordBytes(request.Settings.ArchivePasswords(type.Name))
                : std::string();
        const std::string before =
            context.World.Settings.Read(LastConfigUpdateRegKey(context.Project, type.Name), "");
        const auto blocked = std::find_if(
            unfinished.begin(), unfinished.end(),
            [&type](const TUnfinishedRollback& entry) { return entry.Type == type.Name; });
        TTypeReport typeReport;
        if (blocked != unfinished.end()) {
            typeReport = Blocked(type, *blocked);
        } else {
            NoteInstallStarting(context, type.Name, before);
            typeReport = UpdateForConfigType(context, setUp.Sources(), type,
                                             descriptors.For(type.Name), password);
        }
        typeReport.PreviousDate = before;
        typeReport.Date =
            context.World.Settings.Read(LastConfigUpdateRegKey(context.Project, type.Name), "");
        report.Stopped = report.Stopped || typeReport.Outcome() == TOutcome::Stopped;
        report.Types.push_back(typeReport);
        report.Problem = ResultProblem(report.Types);
        if (context.Observer != nullptr) {
            context.Observer->TypeEnded(report.Types.back());
        }
    }
}

// Once everything is recorded, the vendor hears how each release it
// offered fared (OutcomeReport.h): never from offline media, which the
// vendor's server did not offer, and never when the machine says not to.
void ReportOutcomes(const TRunContext& context, const TRunReport& report) {
    const TRunRequest& request = context.Request;
    if (!request.OnlineUpdate || !request.MediaDir.empty() || context.StopRequested() ||
        !context.DownloadDir.Dir().Valid() || !OutcomeReportsOn(context.World.Settings)) {
        return;
    }
    for (const TTypeReport& type : report.Types) {
        // The release the outcome concerns: the one offered (a rollback
        // records the release before it).
        const std::string date = type.Offered.empty() ? type.Date : type.Offered;
        const std::string outcome = OutcomeName(type.Outcome());
        if (date.empty() || !IsReportedOutcome(outcome)) {
            continue;
        }
        const std::optional<TFetchResult> sent = SendOutcomeReport(
            context.World.Fetcher, context.DownloadDir.Dir(), context.FetchOptions(0),
            request.Settings.ConfigServerRoot, context.Project,
            {type.Type, date, outcome, type.Timing.Place}, context.ShouldStop);
        // A server that did not answer one report would keep every other
        // waiting as long: the run's reports together take one time limit.
        if (context.StopRequested() || (sent && !ReportAnswered(*sent))) {
            return;
        }
    }
}

// What the product's check left of a killed run is finished first; a type
// whose rollback cannot be finished yet is not updated, so that nothing is
// installed over a half-restored type (the others are).
std::vector<TUnfinishedRollback> Unfinished(const TRunRequest& request, const TWorld& world,
                                            TProductFolders& folders) {
    return FinishPendingChecks(ProjectOf(request), world.Settings, world.Clock, folders);
}

// Whether the run holds the product's lock; false (the report says why)
// when it must not go on.
bool LockTaken(const TUpdateLock& lock, TRunReport& report) {
    if (lock.State() == TUpdateLock::TState::Stopped) {
        report.RunCode = -1;
        report.Problem = {TProblemId::Stopped, {}};
        report.Stopped = true;
        return false;
    }
    if (lock.State() == TUpdateLock::TState::TimedOut) {
        report.RunCode = kAnotherUpdateHoldsTheProduct;
        report.Problem = {TProblemId::AnotherUpdate, {lock.Holder()}};
        report.LockHolder = lock.Holder();
        return false;
    }
    return true;
}

void Run(const TRunRequest& request, const TWorld& world, const TRunStop& stop,
         TRunObserver* observer, TRunReport& report) {
    TProductFolders folders(world.Settings);
    const TUpdateLock lock(
        folders.LockFolder(), stop.Function(),
        {request.Settings.LockWait, request.Settings.LockGrace}, world.Clock,
        [observer](const std::string& holder) {
            if (observer != nullptr) {
                observer->WaitingForLock(holder);
            }
        },
        [observer](const std::string& holder) {
            if (observer != nullptr) {
                observer->EndingLockHolder(holder);
            }
        });
    if (!LockTaken(lock, report)) {
        return;
    }
    RecoverInterruptedUpdate(
        folders.Config(), folders.Install(),
        [&folders](const std::string& dir) { return folders.IsCopyInTarget(dir); });
    const std::vector<TUnfinishedRollback> unfinished = Unfinished(request, world, folders);
    RemoveStaleWorkingFolders(folders.PrivateTemp(),
                              folders.KeptDownloads(request.KeptDownloadsDir));
    TRunSetUp setUp(request, world, stop, observer, folders, report.FollowUp);
    const TRunDescriptors descriptors(setUp.Context(), request.OnlineUpdate);
    TCheckSpec check;
    std::set<std::string> named;
    bool allNamed = true;
    for (const auto& [source, descriptor] : descriptors.All()) {
        report.Stopped = report.Stopped || (!descriptor && descriptor.Failure().Stopped());
        if (!descriptor) {
            allNamed = false;
            continue;
        }
        const std::optional<std::set<std::string>> digests = NamedDigests(*descriptor.Value());
        allNamed = allNamed && digests.has_value();
        if (digests) {
            named.insert(digests->begin(), digests->end());
        }
        // A check the descriptor names keeps each release's previous
        // version until the check has spoken.
        if (!check.Present()) {
            check = ReadCheckSpec(*descriptor.Value());
        }
    }
    // Pruned first, so that what the descriptors name now finds room.
    if (allNamed && descriptors.Machine()) {
        setUp.Cache().Prune(named);
    }
    setUp.Context().KeepPrevious = check.Present();
    RunTypes(setUp, descriptors, unfinished, report);
    CheckReleases(setUp.Context(), folders, check, report);
    if (request.Settings.ReportToPractice && folders.Config().Valid()) {
        WritePracticeStatus(folders.Config(), folders.InstallPath(), report,
                            PublishedTimeOf(world.Clock.Now()));
    }
    ReportOutcomes(setUp.Context(), report);
}

}  // namespace

TRunReport RunUpdate(const TRunRequest& request, const TWorld& world,
                     const std::function<bool()>& shouldStop, TRunObserver* observer) {
    TRunReport report;
    report.InstallerMode = request.InstallerMode;
    // What the run replaces goes into a trash (km::TTrash): the caller's,
    // who empties it once it has reported, or the run's own, emptied once
    // the report is complete.
    std::optional<km::TTrash> ownTrash;
    std::optional<km::TTrashScope> ownTrashScope;
    if (km::CurrentTrash() == nullptr) {
        ownTrash.emplace();
        ownTrashScope.emplace(*ownTrash);
    }
    // The run's own time limit stops it as a stop request does.
    const TRunStop stop(shouldStop, world.Clock, request.Settings.RunTimeLimit);
    // Whatever escapes the steps ends the run with -1 and its text; the types
    // handled before stay in the report.
    try {
        Run(request, world, stop, observer, report);
    } catch (const EDescriptorElement& e) {
        report.RunCode = -1;
        report.Problem = {TProblemId::ElementNotSingleText, {e.Element()}};
    } catch (const std::exception& e) {
        report.RunCode = -1;
        report.Problem = {TProblemId::Message, {e.what()}};
    }
    report.TimeLimitReached = stop.TimeLimitReached();
    if (ownTrash) {
        ownTrash->Empty();
    }
    return report;
}

namespace {

// Takes the product's lock for a step by hand into lock, as a run takes it;
// why it is not held, nothing when it is.
TProblem LockForHand(const TRunRequest& request, const TWorld& world,
                     const TProductFolders& folders, const std::function<bool()>& shouldStop,
                     std::optional<TUpdateLock>& lock) {
    lock.emplace(folders.LockFolder(), shouldStop,
                 TUpdateLock::TTimes{request.Settings.LockWait, request.Settings.LockGrace},
                 world.Clock);
    TRunReport locked;
    if (!LockTaken(*lock, locked)) {
        return locked.Problem;
    }
    return {};
}

}  // namespace

TRollbackReport RollBackByHand(const TRunRequest& request, const TWorld& world,
                               const std::vector<std::string>& types,
                               const std::function<bool()>& shouldStop) {
    TRollbackReport result;
    TProductFolders folders(world.Settings);
    std::optional<TUpdateLock> lock;
    result.Problem = LockForHand(request, world, folders, shouldStop, lock);
    if (!result.Problem.Empty()) {
        return result;
    }
    RecoverInterruptedUpdate(
        folders.Config(), folders.Install(),
        [&folders](const std::string& dir) { return folders.IsCopyInTarget(dir); });
    for (const TUnfinishedRollback& entry : Unfinished(request, world, folders)) {
        if (std::find(types.begin(), types.end(), entry.Type) != types.end()) {
            result.Problem = {TProblemId::RollbackBlocked, {entry.Type, entry.Why}};
            return result;
        }
    }
    result.Types = RollBackKept(ProjectOf(request), world.Settings, world.Clock, folders, types);
    return result;
}

TProblem ChangePracticeControls(const TRunRequest& request, const TWorld& world,
                                const std::string& type, const TPracticeChange& change,
                                const std::function<bool()>& shouldStop) {
    if (!IsPracticeType(type)) {
        return {TProblemId::Message, {type + " is not a type of the practice (dev, partner)"}};
    }
    TProductFolders folders(world.Settings);
    if (TProblem problem = folders.DataFolderProblem(); !problem.Empty()) {
        return problem;
    }
    std::optional<TUpdateLock> lock;
    if (TProblem problem = LockForHand(request, world, folders, shouldStop, lock);
        !problem.Empty()) {
        return problem;
    }
    if (!folders.EnsureConfig()) {
        return {TProblemId::FolderMissing, {folders.ConfigPath()}};
    }
    bool unreadable = false;
    TPracticeRecord record =
        PracticeRecordOf(folders.Config(), ProjectOf(request), type, &unreadable);
    if (unreadable) {
        // Never replaced by a record that knows nothing but this change.
        return PracticeRecordUnreadable(type);
    }
    switch (change.Kind) {
        case TPracticeChange::TKind::Hold:
        case TPracticeChange::TKind::Unhold:
            record.Controls.Held = change.Kind == TPracticeChange::TKind::Hold;
            break;
        case TPracticeChange::TKind::Defer:
            record.Controls.DeferDays = change.Days;
            break;
        case TPracticeChange::TKind::Channel:
            record.Controls.Channel = change.Channel;
            break;
    }
    if (!SavePracticeRecord(folders.Config(), record)) {
        return {
            TProblemId::PlaceFailed,
            {km::SysErrorMessage(errno) + ": " + folders.Config().PathOf(kPracticeStatusFolder)}};
    }
    return {};
}

TAllowReport AllowRelease(const TRunRequest& request, const TWorld& world, const std::string& type,
                          const std::string& date, const std::function<bool()>& shouldStop) {
    TAllowReport result;
    TProductFolders folders(world.Settings);
    std::optional<TUpdateLock> lock;
    result.Problem = LockForHand(request, world, folders, shouldStop, lock);
    if (!result.Problem.Empty()) {
        return result;
    }
    const std::string project = ProjectOf(request);
    // A ban this machine kept (the practice's types too, from before their
    // record) goes with the practice's.
    const std::string key = RolledBackReleaseRegKey(project, type);
    if (!date.empty() && world.Settings.Read(key, "") == date) {
        world.Settings.Write(key, "");
        world.Settings.Write(RolledBackAtRegKey(project, type), "");
        result.Lifted = true;
    }
    if (IsPracticeType(type)) {
        result.Practice = true;
        if (std::optional<TPracticeRecord> record =
                LoadPracticeRecord(folders.Config(), project, type);
            record && record->IsTakenBack(date)) {
            std::erase_if(record->TakenBack,
                          [&date](const TPracticeBan& ban) { return ban.Date == date; });
            if (!SavePracticeRecord(folders.Config(), *record)) {
                result.Problem = {TProblemId::PlaceFailed,
                                  {km::SysErrorMessage(errno) + ": " +
                                   folders.Config().PathOf(kPracticeStatusFolder)}};
                return result;
            }
            result.Lifted = true;
        }
    }
    return result;
}

}  // namespace qb
