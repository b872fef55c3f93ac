#include "quorbel/run/ReleaseCheck.h"

#include <algorithm>
#include <chrono>

#include "common/base/KmDebug.h"
#include "common/base/TextUtil.h"
#include "quorbel/install/KeptVersion.h"
#include "quorbel/integrity/DescriptorSignature.h"
#include "quorbel/model/SettingsNames.h"
#include "quorbel/model/UpdateTypes.h"
#include "quorbel/run/SelfCheck.h"

namespace qb {
namespace {

constexpr const char* kRollbackMark = "rollback";
constexpr int kDefaultKeepDays = 10;

// One type of a pending check: its date before the run and after it.
struct TPending {
    std::string Type;
    std::string Before;
    std::string After;
};

// "[rollback;]type=before=after;..." (dates never hold ";" or "=" that
// matter: a date with them is not kept).
std::string Encode(const std::vector<TPending>& pending, bool rollback) {
    std::string text = rollback ? std::string(kRollbackMark) + ";" : std::string();
    for (const TPending& type : pending) {
        text += type.Type + "=" + type.Before + "=" + type.After + ";";
    }
    return text;
}

std::vector<TPending> Decode(const std::string& text, bool& rollback) {
    std::vector<TPending> pending;
    rollback = false;
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = text.find(';', start);
        const std::string item = text.substr(start, end - start);
        start = end == std::string::npos ? text.size() : end + 1;
        if (item == kRollbackMark) {
            rollback = true;
            continue;
        }
        const size_t first = item.find('=');
        const size_t second = first == std::string::npos ? first : item.find('=', first + 1);
        if (second != std::string::npos && KeepsPreviousVersion(item.substr(0, first))) {
            pending.push_back({item.substr(0, first), item.substr(first + 1, second - first - 1),
                               item.substr(second + 1)});
        }
    }
    return pending;
}

bool Storable(const std::string& date) {
    return date.find_first_of(";=\t\n") == std::string::npos;
}

TCopyInTargetFilter MayWrite(TProductFolders& folders) {
    return [&folders](const std::string& dir) { return folders.IsCopyInTarget(dir); };
}

// The pending version of each type goes back and the dates with it, newest
// first. What could not be put back stays pending (returned): the release
// stays recorded as it is, and the next run tries again.
std::vector<TPending> RollBackPending(const std::string& project, ISettingsStore& settings,
                                      TProductFolders& folders,
                                      const std::vector<TPending>& pending) {
    std::vector<TPending> left;
    for (auto type = pending.rbegin(); type != pending.rend(); ++type) {
        const bool folderType = IsFolderType(type->Type);
        if (HasVersion(folders.Config(), folders.Install(), type->Type, folderType,
                       TKeptStage::Pending) &&
            !PutBack(folders.Config(), folders.Install(), type->Type, folderType,
                     TKeptStage::Pending, MayWrite(folders))) {
            km::DebugWarning(type->Type + ": release " + type->After +
                                 " could not be taken back yet; the next run tries again",
                             "ReleaseCheck");
            left.insert(left.begin(), *type);
            continue;
        }
        settings.Write(LastConfigUpdateRegKey(project, type->Type), type->Before);
        settings.Write(RolledBackReleaseRegKey(project, type->Type), type->After);
        km::DebugWarning(type->Type + ": release " + type->After + " taken back, " +
                             (type->Before.empty() ? std::string("no release") : type->Before) +
                             " restored",
                         "ReleaseCheck");
    }
    return left;
}

// A run ended before its check concluded: what it installed is undone, to be
// installed and checked again by a run (the release is not marked bad).
// What could not be undone is returned.
std::vector<TPending> UndoUnchecked(const std::string& project, ISettingsStore& settings,
                                    TProductFolders& folders,
                                    const std::vector<TPending>& pending) {
    std::vector<TPending> left;
    for (auto type = pending.rbegin(); type != pending.rend(); ++type) {
        const bool folderType = IsFolderType(type->Type);
        if (!HasVersion(folders.Config(), folders.Install(), type->Type, folderType,
                        TKeptStage::Pending)) {
            continue;  // not installed, or nothing kept
        }
        if (!PutBack(folders.Config(), folders.Install(), type->Type, folderType,
                     TKeptStage::Pending, MayWrite(folders))) {
            left.insert(left.begin(), *type);
            continue;
        }
        settings.Write(LastConfigUpdateRegKey(project, type->Type), type->Before);
        km::DebugWarning(type->Type + ": the product's check of the last release did not " +
                             "conclude; the version before it is back, and the release is " +
                             "installed and checked again",
                         "ReleaseCheck");
    }
    return left;
}

void KeepAll(const std::string& project, ISettingsStore& settings, IClock& clock,
             TProductFolders& folders, const std::vector<TPending>& pending) {
    for (const TPending& type : pending) {
        KeepPending(folders.Config(), folders.Install(), type.Type, IsFolderType(type.Type));
        settings.Write(KeptReleaseRegKey(project, type.Type),
                       type.Before + "\t" + PublishedTimeOf(clock.Now()));
    }
}

}  // namespace

void CheckReleases(const TRunContext& context, TProductFolders& folders, const TCheckSpec& spec,
                   TRunReport& report) {
    ISettingsStore& settings = context.World.Settings;
    std::vector<TPending> pending;
    for (const TTypeReport& type : report.Types) {
        if (type.Installed && !type.InPlace && KeepsPreviousVersion(type.Type) &&
            Storable(type.PreviousDate) && Storable(type.Date) &&
            HasVersion(folders.Config(), folders.Install(), type.Type, IsFolderType(type.Type),
                       TKeptStage::Pending)) {
            pending.push_back({type.Type, type.PreviousDate, type.Date});
        }
    }
    const std::string key = PendingCheckRegKey(context.Project);
    if (!spec.Present() || pending.empty()) {
        // The types noted before their install installed nothing to check.
        bool rollback = false;
        if (!Decode(settings.Read(key, ""), rollback).empty() && !rollback) {
            settings.Write(key, "");
        }
        return;
    }
    settings.Write(key, Encode(pending, false));
    report.Check = RunSelfCheck(folders.Install(), spec);
    if (context.Observer != nullptr) {
        context.Observer->Checked(report.Check, false);
    }
    if (report.Check.Passed) {
        KeepAll(context.Project, settings, context.World.Clock, folders, pending);
        settings.Write(key, "");
        return;
    }
    // Said before the first file moves: a run killed now is finished by the
    // next one.
    settings.Write(key, Encode(pending, true));
    const std::vector<TPending> left = RollBackPending(context.Project, settings, folders, pending);
    settings.Write(key, left.empty() ? std::string() : Encode(left, true));
    for (auto type = pending.rbegin(); type != pending.rend(); ++type) {
        for (TTypeReport& typeReport : report.Types) {
            if (typeReport.Type == type->Type) {
                typeReport.Fail(TTypeResult::RolledBack, report.Check.Problem);
                typeReport.Message = report.Check.Problem;  // what the window's box shows
                typeReport.Installed = false;
                typeReport.Date = type->Before;
                if (context.Observer != nullptr) {
                    context.Observer->TypeEnded(typeReport);
                }
            }
        }
    }
    report.Problem = ResultProblem(report.Types);
    report.Recheck = RunSelfCheck(folders.Install(), spec);
    if (context.Observer != nullptr) {
        context.Observer->Checked(report.Recheck, true);
    }
}

void FinishPendingChecks(const std::string& project, ISettingsStore& settings, IClock& clock,
                         TProductFolders& folders) {
    const std::string key = PendingCheckRegKey(project);
    bool rollback = false;
    const std::vector<TPending> pending = Decode(settings.Read(key, ""), rollback);
    std::vector<TPending> left;
    if (rollback) {
        left = RollBackPending(project, settings, folders, pending);
    } else {
        left = UndoUnchecked(project, settings, folders, pending);
    }
    if (!pending.empty() || rollback) {
        settings.Write(key, left.empty() ? std::string() : Encode(left, rollback));
    }
    // Pending versions no record names (a run killed between its install
    // and its check's record): the release stays, as without a check, and
    // the version kept before it with the date it has.
    for (const TUpdateType& type : kUpdateTypes) {
        if (KeepsPreviousVersion(type.Name) && left.empty()) {
            DropLeftovers(folders.Config(), folders.Install(), type.Name, IsFolderType(type.Name));
        }
        if (KeepsPreviousVersion(type.Name) && left.empty() &&
            HasVersion(folders.Config(), folders.Install(), type.Name, IsFolderType(type.Name),
                       TKeptStage::Pending)) {
            DropVersion(folders.Config(), folders.Install(), type.Name, IsFolderType(type.Name),
                        TKeptStage::Pending);
        }
    }
    // Kept versions go after the days set.
    const std::string daysText = settings.Read(kKeepPreviousDaysValue, "");
    int days = kDefaultKeepDays;
    if (!daysText.empty() && daysText.size() < 5 &&
        daysText.find_first_not_of("0123456789") == std::string::npos) {
        days = std::stoi(daysText);
    }
    const std::string oldest =
        PublishedTimeOf(clock.Now() - std::chrono::hours(24) * std::max(days, 0));
    for (const TUpdateType& type : kUpdateTypes) {
        if (!KeepsPreviousVersion(type.Name)) {
            continue;
        }
        const std::string kept = settings.Read(KeptReleaseRegKey(project, type.Name), "");
        const size_t tab = kept.find('\t');
        if (tab != std::string::npos && kept.substr(tab + 1) < oldest) {
            DropVersion(folders.Config(), folders.Install(), type.Name, IsFolderType(type.Name),
                        TKeptStage::Kept);
            settings.Write(KeptReleaseRegKey(project, type.Name), "");
            km::DebugLog(std::string(type.Name) + ": the version kept since " +
                             kept.substr(tab + 1) + " is no longer kept",
                         "ReleaseCheck");
        }
    }
}

void NoteInstallStarting(const TRunContext& context, const std::string& type,
                         const std::string& before) {
    if (!context.KeepPrevious || !KeepsPreviousVersion(type) || !Storable(before)) {
        return;
    }
    const std::string key = PendingCheckRegKey(context.Project);
    bool rollback = false;
    std::vector<TPending> pending = Decode(context.World.Settings.Read(key, ""), rollback);
    if (rollback) {
        return;  // a rollback not finished owns the record
    }
    pending.push_back({type, before, ""});
    context.World.Settings.Write(key, Encode(pending, false));
}

std::vector<TKeptVersion> KeptVersions(const std::string& project, ISettingsStore& settings) {
    std::vector<TKeptVersion> kept;
    for (const TUpdateType& type : kUpdateTypes) {
        const std::string value = KeepsPreviousVersion(type.Name)
                                      ? settings.Read(KeptReleaseRegKey(project, type.Name), "")
                                      : std::string();
        const size_t tab = value.find('\t');
        if (tab != std::string::npos) {
            kept.push_back({type.Name, value.substr(0, tab), value.substr(tab + 1)});
        }
    }
    return kept;
}

std::vector<TRolledBackByHand> RollBackKept(const std::string& project, ISettingsStore& settings,
                                            TProductFolders& folders,
                                            const std::vector<std::string>& types) {
    std::vector<TRolledBackByHand> results;
    for (const std::string& type : types) {
        TRolledBackByHand result;
        result.Type = type;
        const std::string kept = settings.Read(KeptReleaseRegKey(project, type), "");
        result.TakenBack = settings.Read(LastConfigUpdateRegKey(project, type), "");
        if (KeepsPreviousVersion(type) &&
            HasVersion(folders.Config(), folders.Install(), type, IsFolderType(type),
                       TKeptStage::Kept) &&
            PutBack(folders.Config(), folders.Install(), type, IsFolderType(type), TKeptStage::Kept,
                    MayWrite(folders))) {
            result.Done = true;
            result.Restored = kept.substr(0, kept.find('\t'));
            settings.Write(LastConfigUpdateRegKey(project, type), result.Restored);
            if (!result.TakenBack.empty()) {
                settings.Write(RolledBackReleaseRegKey(project, type), result.TakenBack);
            }
            settings.Write(KeptReleaseRegKey(project, type), "");
        }
        results.push_back(result);
    }
    return results;
}

}  // namespace qb
