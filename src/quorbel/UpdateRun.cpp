/*
 * Carries out an update run. RunUpdate wraps Run with a stop check that also enforces the run's
 * time limit, and turns any exception that escapes into run code -1. Run takes the product lock,
 * recovers an interrupted update and clears stale working folders. It then fetches the descriptor,
 * prunes the package cache to what the descriptor names, and hands each update type to
 * UpdateForConfigType in RunTypes. The report is filled in place, so types finished before an
 * exception stay in it.
 */
#include "quorbel/UpdateRun.h"

#include <exception>
#include <optional>
#include <set>

#include "common/files/WorkDir.h"
#include "quorbel/ConfigInfoXml.h"
#include "quorbel/DescriptorFetch.h"
#include "quorbel/InstallPaths.h"
#include "quorbel/MediaFetcher.h"
#include "quorbel/PackageCache.h"
#include "quorbel/ProductFolders.h"
#include "quorbel/RunContext.h"
#include "quorbel/TypeUpdate.h"
#include "quorbel/UpdateLock.h"
#include "quorbel/UpdateRecovery.h"
#include "quorbel/XmlParserGuard.h"

namespace qb {
namespace {

// The digests of every package and delta the descriptor names; nothing
// when an entry cannot be read (its type reports that; the cache then keeps
// what it has).
std::optional<std::set<std::string>> NamedDigests(const TConfigInfoXml& xml) {
    std::set<std::string> digests;
    // One unreadable entry voids the whole set, so Prune is then skipped and the cache is left as
    // it is.
    try {
        for (const TUpdateType& type : kUpdateTypes) {
            const TConfigInfoXmlData entry = xml.ReadEntry(type.Name);
            // A digest named by several entries or deltas is kept once by the set.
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

void RunTypes(const TRunContext& context, const TDescriptor& descriptor, TRunReport& report) {
    const TRunRequest& request = context.Request;
    for (const TUpdateType& type : kUpdateTypes) {
        if (type.InstallerModeOnly && !request.InstallerMode) {
            continue;
        }
        if (context.Observer != nullptr) {
            context.Observer->TypeStarted(type.Name);
        }
        // Without a password source the password is empty; otherwise this type's value from the
        // source goes through ArchivePasswordBytes.
        const std::string password =
            request.Settings.ArchivePasswords
                ? ArchivePasswordBytes(request.Settings.ArchivePasswords(type.Name))
                : std::string();
        TTypeReport typeReport = UpdateForConfigType(context, type, descriptor, password);
        // Read back after the type's work, so Date shows what the type recorded, or what stood
        // before when nothing was written.
        typeReport.Date =
            context.World.Settings.Read(LastConfigUpdateRegKey(context.Project, type.Name), "");
        // Once any type is stopped, or the descriptor fetch was, Stopped stays true.
        report.Stopped = report.Stopped || typeReport.Outcome == TOutcome::Stopped;
        report.Types.push_back(typeReport);
        // Recomputed after each type, so at each TypeEnded the report holds the text for the types
        // handled so far.
        report.Problem = ResultProblem(report.Types);
        if (context.Observer != nullptr) {
            context.Observer->TypeEnded(report.Types.back());
        }
    }
}

void Run(const TRunRequest& request, const TWorld& world, const std::function<bool()>& shouldStop,
         TRunObserver* observer, TRunReport& report) {
    TProductFolders folders(world.Settings);
    // The lock object lives until Run returns, covering recovery, the descriptor and every type;
    // the callbacks do nothing when no observer was given.
    const TUpdateLock lock(
        folders.LockFolder(), shouldStop, {request.Settings.LockWait, request.Settings.LockGrace},
        world.Clock,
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
    // Stopped while waiting for the lock: the run ends with -1 and a stop problem, before any
    // folder is touched.
    if (lock.State() == TUpdateLock::TState::Stopped) {
        report.RunCode = -1;
        report.Problem = {TProblemId::Stopped, {}};
        report.Stopped = true;
        return;
    }
    // The other update held the product for the whole wait; its holder goes into both the problem
    // and the report.
    if (lock.State() == TUpdateLock::TState::TimedOut) {
        report.RunCode = kAnotherUpdateHoldsTheProduct;
        report.Problem = {TProblemId::AnotherUpdate, {lock.Holder()}};
        report.LockHolder = lock.Holder();
        return;
    }
    // Recovery and the cleanup of stale folders run only once the lock is held.
    RecoverInterruptedUpdate(
        folders.Config(), folders.Install(),
        [&folders](const std::string& dir) { return folders.IsCopyInTarget(dir); });
    RemoveStaleWorkingFolders(folders.PrivateTemp());
    km::TWorkDir downloadDir(folders.PrivateTemp(), "~qb");
    const TXmlParserGuard parserGuard;
    TMediaFetcher media(request.MediaDir);
    // With a media folder, packages come from the media fetcher, while files, settings and clock
    // stay the caller's.
    const TWorld runWorld =
        request.MediaDir.empty() ? world : TWorld{media, world.Files, world.Settings, world.Clock};
    TPackageCache cache(folders.Config(), PackageCacheBound(world.Settings));
    TRunContext context = MakeRunContext(request, runWorld, shouldStop, observer, folders,
                                         downloadDir, report.FollowUp);
    TDescriptor descriptor;
    // Without an online update the descriptor stays empty, and each type still gets to install an
    // archive already waiting.
    if (request.OnlineUpdate) {
        descriptor = DownloadConfigInfoXml(context);
    }
    // Stopped is set only when the stop left the run with no descriptor.
    report.Stopped = descriptor.Missing == TOutcome::Stopped && !descriptor.Xml;
    // The cache is attached only after the descriptor fetch, so that fetch runs without it.
    context.Cache = &cache;
    // Pruned first, so that what the descriptor names now finds room.
    if (descriptor.Xml) {
        if (const std::optional<std::set<std::string>> named = NamedDigests(*descriptor.Xml)) {
            cache.Prune(*named);
        }
    }
    RunTypes(context, descriptor, report);
}

}  // namespace

TRunReport RunUpdate(const TRunRequest& request, const TWorld& world,
                     const std::function<bool()>& shouldStop, TRunObserver* observer) {
    const km::TFileSystemScope fileSystem(world.Files);
    TRunReport report;
    report.InstallerMode = request.InstallerMode;
    // The run's own time limit stops it as a stop request does.
    const auto deadline = world.Clock.Steady() + request.Settings.RunTimeLimit;
    // Once the deadline passes, TimeLimitReached latches true and every later check stops at once,
    // even if the clock were read again.
    const std::function<bool()> stop = [&] {
        if (shouldStop && shouldStop()) {
            return true;
        }
        report.TimeLimitReached = report.TimeLimitReached || world.Clock.Steady() >= deadline;
        return report.TimeLimitReached;
    };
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
    return report;
}

}  // namespace qb
