#pragma once

// What follows a run that installed a release, where the descriptor names
// the product's check: the check runs once; a release that passes keeps the
// version before it (for a rollback by hand); one that fails is taken back,
// every type this run installed, newest first, to exactly what was there
// (files and recorded dates), is never offered again, and the version put
// back is checked once more (never a second rollback). What a run killed
// before its check concluded installed is undone by the next run (the
// version before it back, its date with it), which then installs and checks
// the release again; a rollback a kill interrupted is finished by the next
// run.
//
// The practice's types (dev, partner) are kept, checked and taken back for
// the practice: what is pending, kept and taken back is in the practice's
// record (PracticeRecord.h), whichever account's run did it, and the next
// run of any account finishes it. The machine's (patch) are this account's
// settings'.

#include <string>
#include <vector>

#include "quorbel/descriptor/ConfigInfoXml.h"
#include "quorbel/install/KeptVersion.h"
#include "quorbel/model/ProductFolders.h"
#include "quorbel/model/RunContext.h"
#include "quorbel/model/UpdateReport.h"

namespace qb {

// After the types of a run: the check and its consequences, in report.
void CheckReleases(const TRunContext& context, TProductFolders& folders, const TCheckSpec& spec,
                   TRunReport& report);

// Before a type is installed where the descriptor names a check: the record
// says which types may hold a pending version and what each had, so that a
// run killed before its check concluded is undone by the next.
void NoteInstallStarting(const TRunContext& context, const std::string& type,
                         const std::string& before);

// A type whose rollback could not be finished yet, and what stands in the
// way: until it is, the type is not updated (its record stays for the next
// run); the other types are.
struct TUnfinishedRollback {
    std::string Type;
    std::string Why;
};

// At the start of a run, once it holds the product: finishes a rollback a
// killed run began, undoes what a run killed before its check concluded
// installed (the date before with it; a run installs and checks it again),
// and drops kept versions older than the days set (kKeepPreviousDaysValue,
// 10 without). The types whose rollback could not be finished yet are
// returned.
std::vector<TUnfinishedRollback> FinishPendingChecks(const std::string& project,
                                                     ISettingsStore& settings, IClock& clock,
                                                     TProductFolders& folders);

// A type's kept previous version: its date ("" where the type had no
// release before), since when it is kept (a published time) and, for the
// practice's types, which workstation kept it.
struct TKeptVersion {
    std::string Type;
    std::string Date;
    std::string Since;
    std::string Host;
};

// The kept previous version of each type that has one.
std::vector<TKeptVersion> KeptVersions(const std::string& project, ISettingsStore& settings,
                                       const km::TDir& config);

// What a rollback by hand did for one type.
struct TRolledBackByHand {
    std::string Type;
    bool Done = false;
    std::string Restored;   // the date of the version put back
    std::string TakenBack;  // the date of the release taken back
    // Why nothing was moved although a version is kept: the kept version
    // or what is installed is not what the record says.
    TProblem Refused;
};

// Puts back the kept previous version of each of types (on the held
// folders): records its date and marks the release it replaces as taken
// back (for the practice, for its types), recorded first so that a run
// after a kill finishes it. Before anything moves, the kept version and
// what is installed are checked against their record: where either is not
// what was recorded, nothing of the type moves (Refused says why). A type
// whose kept version has no recorded date is not rolled back.
std::vector<TRolledBackByHand> RollBackKept(const std::string& project, ISettingsStore& settings,
                                            IClock& clock, TProductFolders& folders,
                                            const std::vector<std::string>& types);

}  // namespace qb
