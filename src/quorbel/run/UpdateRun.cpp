#include "quorbel/run/UpdateRun.h"

#include <exception>
#include <optional>
#include <set>

#include "quorbel/descriptor/ConfigInfoXml.h"
#include "quorbel/descriptor/DescriptorFetch.h"
#include "quorbel/install/UpdateLock.h"
#include "quorbel/install/UpdateRecovery.h"
#include "quorbel/integrity/DescriptorSignature.h"
#include "quorbel/model/ProductFolders.h"
#include "quorbel/model/UpdateTypes.h"
#include "quorbel/run/PracticeStatus.h"
#include "quorbel/run/ReleaseCheck.h"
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

void RunTypes(TRunSetUp& setUp, const TDescriptor& descriptor, TRunReport& report) {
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
        NoteInstallStarting(context, type.Name, before);
        TTypeReport typeReport =
            UpdateForConfigType(context, setUp.Sources(), type, descriptor, password);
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

// What the product's check left of a killed run is finished first; a
// rollback that cannot be finished yet ends the run, so that nothing is
// installed over a half-restored type.
TProblem Unfinished(const TRunRequest& request, const TWorld& world, TProductFolders& folders) {
    const std::vector<std::string> types =
        FinishPendingChecks(ProjectOf(request), world.Settings, world.Clock, folders);
    std::string names;
    for (const std::string& type : types) {
        names += (names.empty() ? "" : ", ") + type;
    }
    return names.empty() ? TProblem{} : TProblem{TProblemId::RollbackUnfinished, {names}};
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
    if (TProblem problem = Unfinished(request, world, folders); !problem.Empty()) {
        report.RunCode = -1;
        report.Problem = std::move(problem);
        return;
    }
    RemoveStaleWorkingFolders(folders.PrivateTemp(),
                              folders.KeptDownloads(request.KeptDownloadsDir));
    TRunSetUp setUp(request, world, stop, observer, folders, report.FollowUp);
    const TDescriptor descriptor = request.OnlineUpdate
                                       ? DownloadConfigInfoXml(setUp.Context())
                                       : TDescriptor(TFailure{TTypeResult::NoDescriptor, {}});
    report.Stopped = !descriptor && descriptor.Failure().Stopped();
    // Pruned first, so that what the descriptor names now finds room.
    if (descriptor) {
        if (const std::optional<std::set<std::string>> named = NamedDigests(*descriptor.Value())) {
            setUp.Cache().Prune(*named);
        }
    }
    // A check the descriptor names keeps each release's previous version
    // until the check has spoken.
    const TCheckSpec check = descriptor ? ReadCheckSpec(*descriptor.Value()) : TCheckSpec{};
    setUp.Context().KeepPrevious = check.Present();
    RunTypes(setUp, descriptor, report);
    CheckReleases(setUp.Context(), folders, check, report);
    if (request.Settings.ReportToPractice && folders.Config().Valid()) {
        WritePracticeStatus(folders.Config(), folders.InstallPath(), report,
                            PublishedTimeOf(world.Clock.Now()));
    }
}

}  // namespace

TRunReport RunUpdate(const TRunRequest& request, const TWorld& world,
                     const std::function<bool()>& shouldStop, TRunObserver* observer) {
    TRunReport report;
    report.InstallerMode = request.InstallerMode;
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
    return report;
}

TRollbackReport RollBackByHand(const TRunRequest& request, const TWorld& world,
                               const std::vector<std::string>& types,
                               const std::function<bool()>& shouldStop) {
    TRollbackReport result;
    TProductFolders folders(world.Settings);
    const TUpdateLock lock(folders.LockFolder(), shouldStop,
                           {request.Settings.LockWait, request.Settings.LockGrace}, world.Clock, {},
                           {});
    TRunReport locked;
    if (!LockTaken(lock, locked)) {
        result.Problem = locked.Problem;
        return result;
    }
    RecoverInterruptedUpdate(
        folders.Config(), folders.Install(),
        [&folders](const std::string& dir) { return folders.IsCopyInTarget(dir); });
    if (TProblem problem = Unfinished(request, world, folders); !problem.Empty()) {
        result.Problem = std::move(problem);
        return result;
    }
    result.Types = RollBackKept(ProjectOf(request), world.Settings, folders, types);
    return result;
}

}  // namespace qb
