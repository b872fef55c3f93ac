#include "quorbel/run/ReleaseCheck.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <set>

#include "common/base/KmDebug.h"
#include "common/base/NumberText.h"
#include "common/base/TextUtil.h"
#include "common/files/FileSystem.h"
#include "quorbel/install/KeptVersion.h"
#include "quorbel/integrity/FolderDigest.h"
#include "quorbel/integrity/PublishedTime.h"
#include "quorbel/model/PracticeControl.h"
#include "quorbel/model/SettingsNames.h"
#include "quorbel/model/UpdateTypes.h"
#include "quorbel/run/PracticeRecord.h"
#include "quorbel/run/PracticeStatus.h"
#include "quorbel/run/SelfCheck.h"

namespace qb {
namespace {

constexpr const char* kRollbackMark = "rollback";
constexpr const char* kByHandMark = "byhand";
constexpr int kDefaultKeepDays = 10;

using TMode = TPracticePending::TMode;

// One type of a record: what the run is doing to it, and its date before
// and after (for a rollback by hand: the date of the version put back and
// of the release taken back).
struct TPending {
    std::string Type;
    TMode Mode = TMode::Unchecked;
    std::string Before;
    std::string After;
};

bool IsIn(const std::vector<TPending>& list, const std::string& type) {
    return std::any_of(list.begin(), list.end(),
                       [&type](const TPending& entry) { return entry.Type == type; });
}

// This account's record: "[rollback;|byhand;]type=before=after;..." (a date
// with ";", "=" or a line break is never recorded).
std::string Encode(const std::vector<TPending>& pending) {
    if (pending.empty()) {
        return {};
    }
    const TMode mode = pending.front().Mode;
    std::string text = mode == TMode::Rollback ? std::string(kRollbackMark) + ";"
                       : mode == TMode::ByHand ? std::string(kByHandMark) + ";"
                                               : std::string();
    for (const TPending& type : pending) {
        text += type.Type + "=" + type.Before + "=" + type.After + ";";
    }
    return text;
}

std::vector<TPending> Decode(const std::string& text) {
    std::vector<TPending> pending;
    TMode mode = TMode::Unchecked;
    for (const std::string& item : km::SplitText(text, ';')) {
        if (item == kRollbackMark || item == kByHandMark) {
            mode = item == kRollbackMark ? TMode::Rollback : TMode::ByHand;
            continue;
        }
        const size_t first = item.find('=');
        const size_t second = first == std::string::npos ? first : item.find('=', first + 1);
        if (second != std::string::npos && KeepsPreviousVersion(item.substr(0, first))) {
            pending.push_back({item.substr(0, first), mode,
                               item.substr(first + 1, second - first - 1),
                               item.substr(second + 1)});
        }
    }
    return pending;
}

bool Storable(const std::string& date) {
    return date.find_first_of(";=\t\n") == std::string::npos && IsRecordableDate(date);
}

TCopyInTargetFilter MayWrite(TProductFolders& folders) {
    return [&folders](const std::string& dir) { return folders.IsCopyInTarget(dir); };
}

// Digests of the machine's kept version (its journals and backups) and of
// what the release after it installed (the paths its journals name).
std::string KeptCopyInDigest(TProductFolders& folders, const std::string& type, TKeptStage stage) {
    return EntriesDigest(folders.Install(), VersionEntryNames(type, false, stage)).value_or("?");
}

std::string InstalledCopyInDigest(TProductFolders& folders, TKeptStage stage) {
    std::vector<std::string> paths;
    return VersionTouchedPaths(folders.Install(), stage, MayWrite(folders), paths)
               ? PathsDigest(folders.Install(), paths)
               : "?";
}

// The records a run keeps and reads: this account's settings for the
// machine's types, the practice's records for the practice's, which it
// writes with who did it and when.
class TBook {
  public:
    TBook(const std::string& project, ISettingsStore& settings, IClock& clock,
          TProductFolders& folders)
        : fProject(project), fSettings(settings), fClock(clock), fFolders(folders) {
        for (TPending& entry : Decode(fSettings.Read(PendingCheckRegKey(fProject), ""))) {
            // A practice's type an older version noted here moves to the
            // practice's record.
            if (IsPracticeType(entry.Type)) {
                SetPending(entry);
                fMachineChanged = true;
            } else {
                fMachine.push_back(entry);
            }
        }
    }

    std::vector<TPending> Pending() {
        std::vector<TPending> pending = fMachine;
        for (const TUpdateType& type : kUpdateTypes) {
            if (!IsPracticeType(type.Name)) {
                continue;
            }
            const TPracticeRecord& record = Record(type.Name);
            if (record.Pending && !IsIn(pending, type.Name)) {
                pending.push_back({type.Name, record.Pending->Mode, record.Pending->Before.Date,
                                   record.Pending->After});
            }
        }
        return pending;
    }

    void SetPending(const TPending& entry) {
        if (!IsPracticeType(entry.Type)) {
            std::erase_if(fMachine, [&](const TPending& e) { return e.Type == entry.Type; });
            fMachine.push_back(entry);
            fMachineChanged = true;
            return;
        }
        TPracticeRecord& record = Change(entry.Type);
        TPracticePending pending;
        if (record.Pending) {
            pending = *record.Pending;
        } else {
            pending.Before = {entry.Before,
                              EntryDigest(fFolders.Config(), entry.Type).value_or("?"),
                              ThisHostName(), Now()};
        }
        pending.Mode = entry.Mode;
        pending.Before.Date = entry.Before;
        pending.After = entry.After;
        pending.Host = ThisHostName();
        pending.Time = Now();
        record.Pending = pending;
    }

    void ClearPending(const std::string& type) {
        if (!IsPracticeType(type)) {
            fMachineChanged = fMachineChanged || IsIn(fMachine, type);
            std::erase_if(fMachine, [&](const TPending& e) { return e.Type == type; });
            return;
        }
        if (Record(type).Pending) {
            Change(type).Pending.reset();
        }
    }

    // What stood in the practice's folder before a run installed into it.
    std::optional<TRecordedRelease> PendingBefore(const std::string& type) {
        const TPracticeRecord& record = Record(type);
        return record.Pending ? std::optional(record.Pending->Before) : std::nullopt;
    }

    // The version before came back: its date is recorded, the release it
    // replaced taken back (unless it only waits to be checked again), and
    // a version kept by hand is no longer kept.
    void PutBackDone(const TPending& entry) {
        fSettings.Write(LastConfigUpdateRegKey(fProject, entry.Type), entry.Before);
        const bool takenBack = entry.Mode != TMode::Unchecked && !entry.After.empty();
        if (IsPracticeType(entry.Type)) {
            TPracticeRecord& record = Change(entry.Type);
            record.Release = TRecordedRelease{
                entry.Before, EntryDigest(fFolders.Config(), entry.Type).value_or("?"),
                ThisHostName(), Now()};
            if (takenBack && !record.IsTakenBack(entry.After)) {
                record.TakenBack.push_back({entry.After, ThisHostName(), Now()});
            }
            if (entry.Mode == TMode::ByHand) {
                record.Kept.reset();
            }
            record.Pending.reset();
            return;
        }
        if (takenBack) {
            fSettings.Write(RolledBackReleaseRegKey(fProject, entry.Type), entry.After);
            fSettings.Write(RolledBackAtRegKey(fProject, entry.Type), Now());
        }
        if (entry.Mode == TMode::ByHand) {
            fSettings.Write(KeptReleaseRegKey(fProject, entry.Type), "");
        }
        ClearPending(entry.Type);
    }

    // A release passed its check: the version before it is kept, with the
    // digests a rollback by hand checks first.
    void KeptNow(const TPending& entry) {
        if (IsPracticeType(entry.Type)) {
            TPracticeRecord& record = Change(entry.Type);
            record.Kept = TRecordedRelease{
                entry.Before,
                EntryDigest(fFolders.Config(), KeptFolderName(entry.Type, TKeptStage::Kept))
                    .value_or("?"),
                ThisHostName(), Now()};
            record.Pending.reset();
            return;
        }
        fSettings.Write(KeptReleaseRegKey(fProject, entry.Type),
                        entry.Before + "\t" + Now() + "\t" +
                            KeptCopyInDigest(fFolders, entry.Type, TKeptStage::Kept) + "\t" +
                            InstalledCopyInDigest(fFolders, TKeptStage::Kept));
        ClearPending(entry.Type);
    }

    // The type's kept version: its date, since when, by whom, its digest and
    // the digest of what was installed after it ("" where unknown); nothing
    // where none is recorded.
    struct TKept {
        std::string Date;
        std::string Since;
        std::string Host;
        std::string Digest;
        std::string InstalledDigest;
    };
    std::optional<TKept> Kept(const std::string& type) {
        if (IsPracticeType(type)) {
            const TPracticeRecord& record = Record(type);
            if (!record.Kept) {
                return std::nullopt;
            }
            return TKept{record.Kept->Date, record.Kept->Time, record.Kept->Host,
                         record.Kept->Digest,
                         record.Release ? record.Release->Digest : std::string()};
        }
        const std::vector<std::string> f =
            km::SplitText(fSettings.Read(KeptReleaseRegKey(fProject, type), ""), '\t');
        if (f.size() < 2) {
            return std::nullopt;
        }
        return TKept{f[0], f[1], ThisHostName(), f.size() == 4 ? f[2] : "",
                     f.size() == 4 ? f[3] : ""};
    }

    void DropKept(const std::string& type) {
        if (IsPracticeType(type)) {
            if (Record(type).Kept) {
                Change(type).Kept.reset();
            }
            return;
        }
        fSettings.Write(KeptReleaseRegKey(fProject, type), "");
    }

    // What the practice's record says of its type (a new record where none
    // was kept).
    const TPracticeRecord& Record(const std::string& type) {
        auto found = fRecords.find(type);
        if (found == fRecords.end()) {
            bool unreadable = false;
            found =
                fRecords
                    .emplace(type, PracticeRecordOf(fFolders.Config(), fProject, type, &unreadable))
                    .first;
            fLoaded[type] = found->second;
            if (unreadable) {
                fUnreadable.insert(type);
            }
        }
        return found->second;
    }

    // Whether the practice's record of type is there but could not be read:
    // nothing of it is known, and nothing is written over it.
    bool Unreadable(const std::string& type) {
        Record(type);
        return fUnreadable.contains(type);
    }

    void Flush() {
        if (fMachineChanged) {
            fSettings.Write(PendingCheckRegKey(fProject), Encode(fMachine));
            fMachineChanged = false;
        }
        for (auto& [type, record] : fRecords) {
            if (!(record == fLoaded[type]) && !fUnreadable.contains(type)) {
                SavePracticeRecord(fFolders.Config(), record);
                fLoaded[type] = record;
            }
        }
    }

    std::string Now() { return PublishedTimeOf(fClock.Now()); }

  private:
    TPracticeRecord& Change(const std::string& type) {
        Record(type);
        return fRecords[type];
    }

    const std::string fProject;
    ISettingsStore& fSettings;
    IClock& fClock;
    TProductFolders& fFolders;
    std::vector<TPending> fMachine;
    bool fMachineChanged = false;
    std::map<std::string, TPracticeRecord> fRecords;
    std::map<std::string, TPracticeRecord> fLoaded;
    std::set<std::string> fUnreadable;
};

// Whether the rollback of type waits for the next run.
bool IsUnfinished(const std::vector<TUnfinishedRollback>& left, const std::string& type) {
    return std::any_of(left.begin(), left.end(),
                       [&type](const TUnfinishedRollback& entry) { return entry.Type == type; });
}

// The version at its stage of each type goes back and the dates with it,
// newest first: the release it replaces is recorded as taken back
// (Rollback, ByHand), or left to be installed and checked again
// (Unchecked). What could not be put back is returned with why: its release
// stays recorded as it is, and the next run tries again.
std::vector<TUnfinishedRollback> PutBackAll(TBook& book, TProductFolders& folders,
                                            const std::vector<TPending>& pending) {
    std::vector<TUnfinishedRollback> left;
    for (auto type = pending.rbegin(); type != pending.rend(); ++type) {
        const TKeptStage stage =
            type->Mode == TMode::ByHand ? TKeptStage::Kept : TKeptStage::Pending;
        const bool folderType = IsFolderType(type->Type);
        const bool waits =
            HasVersion(folders.Config(), folders.Install(), type->Type, folderType, stage);
        if (type->Mode == TMode::Unchecked && !waits) {
            book.ClearPending(type->Type);  // not installed, or nothing kept
            continue;
        }
        std::string why;
        if (waits && !PutBack(folders.Config(), folders.Install(), type->Type, folderType, stage,
                              MayWrite(folders), &why)) {
            km::DebugWarning(type->Type + ": release " + type->After +
                                 " could not be taken back yet (" + why +
                                 "); the next run tries again",
                             "ReleaseCheck");
            left.insert(left.begin(), {type->Type, why});
            continue;
        }
        book.PutBackDone(*type);
        if (type->Mode == TMode::Unchecked) {
            km::DebugWarning(type->Type + ": the product's check of the last release did not " +
                                 "conclude; the version before it is back, and the release is " +
                                 "installed and checked again",
                             "ReleaseCheck");
            continue;
        }
        km::DebugWarning(type->Type + ": release " + type->After + " taken back, " +
                             (type->Before.empty() ? std::string("no release") : type->Before) +
                             " restored",
                         "ReleaseCheck");
    }
    book.Flush();
    return left;
}

void KeepAll(TBook& book, TProductFolders& folders, const std::vector<TPending>& pending) {
    for (const TPending& type : pending) {
        KeepPending(folders.Config(), folders.Install(), type.Type, IsFolderType(type.Type));
        book.KeptNow(type);
    }
    book.Flush();
}

// A type installed without its previous version kept (no check, or it could
// not be kept): the version kept before is no longer the one before its
// release, and goes.
void DropOutdatedKept(TBook& book, TProductFolders& folders, const TRunReport& report,
                      const std::vector<TPending>& pending) {
    for (const TTypeReport& type : report.Types) {
        if ((type.Installed || type.InPlace) && !IsIn(pending, type.Type) &&
            KeepsPreviousVersion(type.Type) &&
            HasVersion(folders.Config(), folders.Install(), type.Type, IsFolderType(type.Type),
                       TKeptStage::Kept)) {
            DropVersion(folders.Config(), folders.Install(), type.Type, IsFolderType(type.Type),
                        TKeptStage::Kept);
            book.DropKept(type.Type);
            km::DebugLog(type.Type + ": installed without keeping the version before; the one " +
                             "kept earlier goes",
                         "ReleaseCheck");
        }
    }
}

// A practice's type whose new folder and old one were changing places when
// a run was killed: the old one waits at the incoming name (the swap was
// done: it is what stood there before) and becomes the pending version, or
// the new one does (the swap was not done) and goes.
void FinishIncoming(TBook& book, TProductFolders& folders, const std::string& type) {
    const std::string incoming = IncomingFolderName(type);
    struct stat st {};
    if (!folders.Config().Valid() || folders.Config().StatAt(incoming, st) != 0) {
        return;
    }
    const std::optional<TRecordedRelease> before = book.PendingBefore(type);
    const std::string pending = KeptFolderName(type, TKeptStage::Pending);
    if (before && !before->Digest.empty() &&
        EntryDigest(folders.Config(), incoming) == before->Digest &&
        folders.Config().StatAt(pending, st) != 0 &&
        km::Fs().RenameAt(folders.Config().Fd(), incoming.c_str(), folders.Config().Fd(),
                          pending.c_str(), RENAME_NOREPLACE) == 0) {
        return;
    }
    DiscardEntry(folders.Config(), incoming);
}

// The types this run installed whose version before is kept to be checked
// (the dates of both recordable).
std::vector<TPending> InstalledToCheck(TProductFolders& folders, const TRunReport& report) {
    std::vector<TPending> pending;
    for (const TTypeReport& type : report.Types) {
        if (type.Installed && !type.InPlace && KeepsPreviousVersion(type.Type) &&
            Storable(type.PreviousDate) && Storable(type.Date) &&
            HasVersion(folders.Config(), folders.Install(), type.Type, IsFolderType(type.Type),
                       TKeptStage::Pending)) {
            pending.push_back({type.Type, TMode::Unchecked, type.PreviousDate, type.Date});
        }
    }
    return pending;
}

// The types noted before their install that installed nothing to check have
// nothing pending, unless their rollback is what blocked them.
void ClearNothingToCheck(TBook& book, const TRunReport& report,
                         const std::vector<TPending>& pending) {
    for (const TTypeReport& type : report.Types) {
        if (!IsIn(pending, type.Type) && IsIn(book.Pending(), type.Type) &&
            std::none_of(report.Types.begin(), report.Types.end(), [&](const TTypeReport& t) {
                return t.Type == type.Type && t.Outcome() == TOutcome::Failed &&
                       t.Problem.Id == TProblemId::RollbackBlocked;
            })) {
            book.ClearPending(type.Type);
        }
    }
}

// The check failed: each release checked goes back, newest first, and its
// type's report says so with the check's problem.
void TakeBackFailed(const TRunContext& context, TBook& book, TProductFolders& folders,
                    std::vector<TPending>& pending, TRunReport& report) {
    // Said before the first file moves: a run killed now is finished by the
    // next one.
    for (TPending& type : pending) {
        type.Mode = TMode::Rollback;
        book.SetPending(type);
    }
    book.Flush();
    const std::vector<TUnfinishedRollback> left = PutBackAll(book, folders, pending);
    for (auto type = pending.rbegin(); type != pending.rend(); ++type) {
        const bool putBack = !IsUnfinished(left, type->Type);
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
}

// What a rollback by hand of type finds: the version to put back, or
// nothing, with Refused set where the kept version or what is installed is
// no longer what the record says.
struct TByHandChoice {
    TRolledBackByHand Result;
    std::optional<TPending> Chosen;
};

// Before anything moves: the kept version and what is installed must be
// what their record says, or a rollback would report what is not on disk.
TProblem ChangedSinceKept(TBook& book, TProductFolders& folders, const std::string& type,
                          const TBook::TKept& kept, const std::string& current) {
    const bool folderType = IsFolderType(type);
    const std::string keptNow =
        folderType
            ? EntryDigest(folders.Config(), KeptFolderName(type, TKeptStage::Kept)).value_or("?")
            : KeptCopyInDigest(folders, type, TKeptStage::Kept);
    const std::string installedNow = folderType ? EntryDigest(folders.Config(), type).value_or("?")
                                                : InstalledCopyInDigest(folders, TKeptStage::Kept);
    if (kept.Digest.empty() || keptNow != kept.Digest) {
        return {TProblemId::RollbackKeptChanged, {type, kept.Date, kept.Since}};
    }
    if (kept.InstalledDigest.empty() || installedNow != kept.InstalledDigest) {
        const std::optional<TRecordedRelease> release =
            IsPracticeType(type) ? book.Record(type).Release : std::nullopt;
        return {TProblemId::RollbackInstalledChanged,
                {type, current, release ? release->Host : ThisHostName(),
                 release ? release->Time : kept.Since}};
    }
    return {};
}

TByHandChoice ChooseByHand(TBook& book, ISettingsStore& settings, TProductFolders& folders,
                           const std::string& project, const std::string& type) {
    TByHandChoice choice;
    choice.Result.Type = type;
    if (IsPracticeType(type) && book.Unreadable(type)) {
        // Whether a version is kept cannot be known: nothing moves.
        choice.Result.Refused = PracticeRecordUnreadable(type);
        return choice;
    }
    const std::optional<TBook::TKept> kept = book.Kept(type);
    const std::string current = IsPracticeType(type) && book.Record(type).Release
                                    ? book.Record(type).Release->Date
                                    : settings.Read(LastConfigUpdateRegKey(project, type), "");
    if (!KeepsPreviousVersion(type) || !kept || !Storable(current) ||
        !HasVersion(folders.Config(), folders.Install(), type, IsFolderType(type),
                    TKeptStage::Kept)) {
        return choice;
    }
    choice.Result.Refused = ChangedSinceKept(book, folders, type, *kept, current);
    if (choice.Result.Refused.Empty()) {
        choice.Chosen = TPending{type, TMode::ByHand, kept->Date, current};
    } else {
        km::DebugWarning(type + ": not rolled back: " + ProblemTextGerman(choice.Result.Refused),
                         "ReleaseCheck");
    }
    return choice;
}

}  // namespace

void CheckReleases(const TRunContext& context, TProductFolders& folders, const TCheckSpec& spec,
                   TRunReport& report) {
    TBook book(context.Project, context.World.Settings, context.World.Clock, folders);
    std::vector<TPending> pending = InstalledToCheck(folders, report);
    DropOutdatedKept(book, folders, report, pending);
    ClearNothingToCheck(book, report, pending);
    if (!spec.Present() || pending.empty()) {
        book.Flush();
        return;
    }
    for (const TPending& type : pending) {
        book.SetPending(type);
    }
    book.Flush();
    report.Check = RunSelfCheck(folders.Install(), spec, CheckUser(context.World.Settings));
    if (context.Observer != nullptr) {
        context.Observer->Checked(report.Check, false);
    }
    if (report.Check.Passed) {
        KeepAll(book, folders, pending);
        return;
    }
    TakeBackFailed(context, book, folders, pending, report);
    report.Recheck = RunSelfCheck(folders.Install(), spec, CheckUser(context.World.Settings));
    if (context.Observer != nullptr) {
        context.Observer->Checked(report.Recheck, true);
    }
}

std::vector<TUnfinishedRollback> FinishPendingChecks(const std::string& project,
                                                     ISettingsStore& settings, IClock& clock,
                                                     TProductFolders& folders) {
    TBook book(project, settings, clock, folders);
    for (const TUpdateType& type : kUpdateTypes) {
        if (IsPracticeType(type.Name)) {
            FinishIncoming(book, folders, type.Name);
        }
    }
    DeleteSetAside(folders.Config());
    const std::vector<TPending> pending = book.Pending();
    const std::vector<TUnfinishedRollback> left = PutBackAll(book, folders, pending);
    // What interrupted steps left, and pending versions no record names (a
    // run killed between its install and its record): the release stays, as
    // without a check, and the version kept before it with the date it has.
    // A type whose rollback waits keeps everything for it.
    for (const TUpdateType& type : kUpdateTypes) {
        if (!KeepsPreviousVersion(type.Name) || IsUnfinished(left, type.Name)) {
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
    const std::string daysText = ReadValue(settings, kKeepPreviousDaysValue);
    int days = kDefaultKeepDays;
    if (daysText.size() < 5) {
        days = km::ParseDigits<int>(daysText).value_or(days);
    }
    const std::string oldest =
        PublishedTimeOf(clock.Now() - std::chrono::hours(24) * std::max(days, 0));
    for (const TUpdateType& type : kUpdateTypes) {
        if (!KeepsPreviousVersion(type.Name)) {
            continue;
        }
        const std::optional<TBook::TKept> kept = book.Kept(type.Name);
        if (kept && kept->Since < oldest) {
            DropVersion(folders.Config(), folders.Install(), type.Name, IsFolderType(type.Name),
                        TKeptStage::Kept);
            book.DropKept(type.Name);
            km::DebugLog(std::string(type.Name) + ": the version kept since " + kept->Since +
                             " is no longer kept",
                         "ReleaseCheck");
        }
    }
    book.Flush();
    return left;
}

void NoteInstallStarting(const TRunContext& context, const std::string& type,
                         const std::string& before) {
    if (!context.KeepPrevious || !KeepsPreviousVersion(type) || !Storable(before)) {
        return;
    }
    TBook book(context.Project, context.World.Settings, context.World.Clock, context.Folders);
    book.SetPending({type, TMode::Unchecked, before, ""});
    book.Flush();
}

std::vector<TKeptVersion> KeptVersions(const std::string& project, ISettingsStore& settings,
                                       const km::TDir& config) {
    std::vector<TKeptVersion> kept;
    for (const TUpdateType& type : kUpdateTypes) {
        if (!KeepsPreviousVersion(type.Name)) {
            continue;
        }
        if (IsPracticeType(type.Name)) {
            const std::optional<TPracticeRecord> record =
                LoadPracticeRecord(config, project, type.Name);
            if (record && record->Kept) {
                kept.push_back(
                    {type.Name, record->Kept->Date, record->Kept->Time, record->Kept->Host});
            }
            continue;
        }
        const std::vector<std::string> f =
            km::SplitText(settings.Read(KeptReleaseRegKey(project, type.Name), ""), '\t');
        if (f.size() >= 2) {
            kept.push_back({type.Name, f[0], f[1], ""});
        }
    }
    return kept;
}

std::vector<TRolledBackByHand> RollBackKept(const std::string& project, ISettingsStore& settings,
                                            IClock& clock, TProductFolders& folders,
                                            const std::vector<std::string>& types) {
    TBook book(project, settings, clock, folders);
    std::vector<TRolledBackByHand> results;
    std::vector<TPending> chosen;
    for (const std::string& type : types) {
        TByHandChoice choice = ChooseByHand(book, settings, folders, project, type);
        results.push_back(std::move(choice.Result));
        if (choice.Chosen) {
            chosen.push_back(std::move(*choice.Chosen));
        }
    }
    // Said before the first file moves: a run killed now is finished by the
    // next one.
    for (const TPending& entry : chosen) {
        book.SetPending(entry);
    }
    book.Flush();
    const std::vector<TUnfinishedRollback> left = PutBackAll(book, folders, chosen);
    for (TRolledBackByHand& result : results) {
        for (const TPending& entry : chosen) {
            if (entry.Type == result.Type && !IsUnfinished(left, entry.Type)) {
                result.Done = true;
                result.Restored = entry.Before;
                result.TakenBack = entry.After;
            }
        }
    }
    return results;
}

}  // namespace qb
