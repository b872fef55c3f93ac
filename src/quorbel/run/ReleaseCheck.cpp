#include "quorbel/run/ReleaseCheck.h"

#include <algorithm>
#include <chrono>

#include "common/base/KmDebug.h"
#include "common/base/TextUtil.h"
#include "quorbel/install/KeptVersion.h"
#include "quorbel/integrity/DescriptorSignature.h"
#include "quorbel/model/PracticeControl.h"
#include "quorbel/model/SettingsNames.h"
#include "quorbel/model/UpdateTypes.h"
#include "quorbel/run/SelfCheck.h"

namespace qb {
namespace {

constexpr const char* kRollbackMark = "rollback";
constexpr const char* kByHandMark = "byhand";
constexpr int kDefaultKeepDays = 10;

// What the record of a run says it was doing: installing releases whose
// check has not concluded, taking back releases that failed it, or putting
// back kept versions by hand.
enum class TMode { Unchecked, Rollback, ByHand };

// One type of the record: its date before and after (for a rollback by
// hand: the date of the version put back and of the release taken back).
struct TPending {
    std::string Type;
    std::string Before;
    std::string After;
};

// "[rollback;|byhand;]type=before=after;..." (a date with ";", "=" or a
// line break is never recorded).
std::string Encode(const std::vector<TPending>& pending, TMode mode) {
    std::string text = mode == TMode::Rollback ? std::string(kRollbackMark) + ";"
                       : mode == TMode::ByHand ? std::string(kByHandMark) + ";"
                                               : std::string();
    for (const TPending& type : pending) {
        text += type.Type + "=" + type.Before + "=" + type.After + ";";
    }
    return text;
}

std::vector<TPending> Decode(const std::string& text, TMode& mode) {
    std::vector<TPending> pending;
    mode = TMode::Unchecked;
    for (const std::string& item : km::SplitText(text, ';')) {
        if (item == kRollbackMark || item == kByHandMark) {
            mode = item == kRollbackMark ? TMode::Rollback : TMode::ByHand;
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

// The version at stage of each type goes back and the dates with it, newest
// first: the release it replaces is recorded as taken back (Rollback,
// ByHand), or left to be installed and checked again (Unchecked). What could
// not be put back is returned: its release stays recorded as it is, and the
// next run tries again.
std::vector<TPending> PutBackAll(const std::string& project, ISettingsStore& settings,
                                 TProductFolders& folders, const std::vector<TPending>& pending,
                                 TMode mode) {
    const TKeptStage stage = mode == TMode::ByHand ? TKeptStage::Kept : TKeptStage::Pending;
    std::vector<TPending> left;
    for (auto type = pending.rbegin(); type != pending.rend(); ++type) {
        const bool folderType = IsFolderType(type->Type);
        const bool waits =
            HasVersion(folders.Config(), folders.Install(), type->Type, folderType, stage);
        if (mode == TMode::Unchecked && !waits) {
            continue;  // not installed, or nothing kept
        }
        if (waits && !PutBack(folders.Config(), folders.Install(), type->Type, folderType, stage,
                              MayWrite(folders))) {
            km::DebugWarning(type->Type + ": release " + type->After +
                                 " could not be taken back yet; the next run tries again",
                             "ReleaseCheck");
            left.insert(left.begin(), *type);
            continue;
        }
        settings.Write(LastConfigUpdateRegKey(project, type->Type), type->Before);
        if (mode == TMode::Unchecked) {
            km::DebugWarning(type->Type + ": the product's check of the last release did not " +
                                 "conclude; the version before it is back, and the release is " +
                                 "installed and checked again",
                             "ReleaseCheck");
            continue;
        }
        if (!type->After.empty()) {
            settings.Write(RolledBackReleaseRegKey(project, type->Type), type->After);
        }
        if (mode == TMode::ByHand) {
            settings.Write(KeptReleaseRegKey(project, type->Type), "");
        }
        km::DebugWarning(type->Type + ": release " + type->After + " taken back, " +
                             (type->Before.empty() ? std::string("no release") : type->Before) +
                             " restored",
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

// A type installed without its previous version kept (no check, or it could
// not be kept): the version kept before is no longer the one before its
// release, and goes.
void DropOutdatedKept(const std::string& project, ISettingsStore& settings,
                      TProductFolders& folders, const TRunReport& report,
                      const std::vector<TPending>& pending) {
    for (const TTypeReport& type : report.Types) {
        const bool keptNow =
            std::any_of(pending.begin(), pending.end(),
                        [&type](const TPending& entry) { return entry.Type == type.Type; });
        if ((type.Installed || type.InPlace) && !keptNow && KeepsPreviousVersion(type.Type) &&
            HasVersion(folders.Config(), folders.Install(), type.Type, IsFolderType(type.Type),
                       TKeptStage::Kept)) {
            DropVersion(folders.Config(), folders.Install(), type.Type, IsFolderType(type.Type),
                        TKeptStage::Kept);
            settings.Write(KeptReleaseRegKey(project, type.Type), "");
            km::DebugLog(type.Type + ": installed without keeping the version before; the one " +
                             "kept earlier goes",
                         "ReleaseCheck");
        }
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
    DropOutdatedKept(context.Project, settings, folders, report, pending);
    const std::string key = PendingCheckRegKey(context.Project);
    if (!spec.Present() || pending.empty()) {
        // The types noted before their install installed nothing to check.
        if (!settings.Read(key, "").empty()) {
            settings.Write(key, "");
        }
        return;
    }
    settings.Write(key, Encode(pending, TMode::Unchecked));
    report.Check = RunSelfCheck(folders.Install(), spec, CheckUser(settings));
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
    settings.Write(key, Encode(pending, TMode::Rollback));
    const std::vector<TPending> left =
        PutBackAll(context.Project, settings, folders, pending, TMode::Rollback);
    settings.Write(key, left.empty() ? std::string() : Encode(left, TMode::Rollback));
    for (auto type = pending.rbegin(); type != pending.rend(); ++type) {
        const bool putBack = std::none_of(left.begin(), left.end(), [&type](const TPending& entry) {
            return entry.Type == type->Type;
        });
        for (TTypeReport& typeReport : report.Types) {
            if (typeReport.Type == type->Type && putBack) {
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
    report.Recheck = RunSelfCheck(folders.Install(), spec, CheckUser(settings));
    if (context.Observer != nullptr) {
        context.Observer->Checked(report.Recheck, true);
    }
}

std::vector<std::string> FinishPendingChecks(const std::string& project, ISettingsStore& settings,
                                             IClock& clock, TProductFolders& folders) {
    const std::string key = PendingCheckRegKey(project);
    TMode mode = TMode::Unchecked;
    const std::string record = settings.Read(key, "");
    const std::vector<TPending> pending = Decode(record, mode);
    const std::vector<TPending> left = PutBackAll(project, settings, folders, pending, mode);
    if (!record.empty()) {
        settings.Write(key, left.empty() ? std::string() : Encode(left, mode));
    }
    if (!left.empty()) {
        std::vector<std::string> types;
        for (const TPending& type : left) {
            types.push_back(type.Type);
        }
        return types;  // nothing else moves before they are done
    }
    // What interrupted steps left, and pending versions no record names (a
    // run killed between its install and its record): the release stays, as
    // without a check, and the version kept before it with the date it has.
    for (const TUpdateType& type : kUpdateTypes) {
        if (!KeepsPreviousVersion(type.Name)) {
            continue;
        }
        DropLeftovers(folders.Config(), folders.Install(), type.Name, IsFolderType(type.Name));
        if (HasVersion(folders.Config(), folders.Install(), type.Name, IsFolderType(type.Name),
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
    return {};
}

void NoteInstallStarting(const TRunContext& context, const std::string& type,
                         const std::string& before) {
    if (!context.KeepPrevious || !KeepsPreviousVersion(type) || !Storable(before)) {
        return;
    }
    const std::string key = PendingCheckRegKey(context.Project);
    TMode mode = TMode::Unchecked;
    std::vector<TPending> pending = Decode(context.World.Settings.Read(key, ""), mode);
    pending.push_back({type, before, ""});
    context.World.Settings.Write(key, Encode(pending, TMode::Unchecked));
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
    // Only a version whose date this account recorded: without it the date
    // to record would be a guess.
    std::vector<TPending> chosen;
    for (const std::string& type : types) {
        const std::string kept = settings.Read(KeptReleaseRegKey(project, type), "");
        const std::string current = settings.Read(LastConfigUpdateRegKey(project, type), "");
        if (KeepsPreviousVersion(type) && kept.find('\t') != std::string::npos &&
            Storable(current) &&
            HasVersion(folders.Config(), folders.Install(), type, IsFolderType(type),
                       TKeptStage::Kept)) {
            chosen.push_back({type, kept.substr(0, kept.find('\t')), current});
        }
    }
    // Said before the first file moves: a run killed now is finished by the
    // next one.
    const std::string key = PendingCheckRegKey(project);
    if (!chosen.empty()) {
        settings.Write(key, Encode(chosen, TMode::ByHand));
    }
    const std::vector<TPending> left =
        PutBackAll(project, settings, folders, chosen, TMode::ByHand);
    if (!chosen.empty()) {
        settings.Write(key, left.empty() ? std::string() : Encode(left, TMode::ByHand));
    }
    std::vector<TRolledBackByHand> results;
    for (const std::string& type : types) {
        TRolledBackByHand result;
        result.Type = type;
        for (const TPending& entry : chosen) {
            const bool stays = std::any_of(left.begin(), left.end(), [&entry](const TPending& l) {
                return l.Type == entry.Type;
            });
            if (entry.Type == type && !stays) {
                result.Done = true;
                result.Restored = entry.Before;
                result.TakenBack = entry.After;
            }
        }
        results.push_back(result);
    }
    return results;
}

}  // namespace qb
