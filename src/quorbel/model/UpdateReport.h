#pragma once

// What an update run reports: per update type how its handling ended (one
// TTypeResult, from which its typed outcome and its legacy code follow), its
// problem and the date recorded, and for the run the follow-up program and
// whatever ended it early. The codes are computed in one place (CodeOf),
// and so is the combined result code the window shows and qbupdate prints
// (CombinedResultCode).
//
// Run codes: -1 an error ended the run, -10 another update held the product
// for all of the lock wait.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/files/Dir.h"
#include "quorbel/model/PackageSource.h"
#include "quorbel/model/Problem.h"
#include "quorbel/model/UpdateTypes.h"

namespace qb {

// The run's code when another update of the product held it for all of the
// lock wait.
inline constexpr int32_t kAnotherUpdateHoldsTheProduct = -10;

// How a type's handling ended, and the legacy code each stands for.
enum class TTypeResult {
    Installed,             //  0
    NothingNew,            // -1001: no package on offer, or none newer
    LeftForWindow,         // -1001: the install package under --no-follow-up
    Damaged,               // -2: unpacking or installing failed, or not the signed package
    DownloadFailed,        // -3
    Stopped,               // -3: a stop request ended the download
    NoDescriptor,          // -4
    DescriptorStopped,     // -4: a stop request ended the descriptor's download
    Refused,               // -5: a signed build refused the descriptor
    ArchiveMissing,        // -6: the package archive does not exist or cannot be used
    FolderMissing,         // -7: the target folder does not exist, or no data folder
    PlaceFailed,           // -8: moving or copying the package into place failed
    FollowUpOutside,       // -9: the install package names a program outside itself
    RolledBack,            // -11: installed, then taken back because the product's check failed
    Held,                  // -1001: held at its release (the practice's or the machine's)
    NotYet,                // -1001: its wave has not reached the practice yet
    Deferred,              // -1001: deferred by days (the practice's or the machine's)
    TakenBack,             // -1001: the release on offer was taken back before
    CheckedOnly,           // -1001: a release waits; the run only checked
    StoppedAfterDownload,  // -1002
};

// The type's legacy code of a result: the window's, as it always was.
int32_t CodeOf(TTypeResult result);

// The name of a result as a record keeps it (the detail behind its
// outcome: "download-failed", "nothing-new", ...), and the result of a name.
const char* TypeResultName(TTypeResult result);
std::optional<TTypeResult> TypeResultNamed(std::string_view name);

// What happened to a type, in one vocabulary for every output (its names:
// OutcomeName).
enum class TOutcome {
    Installed,      // a package was installed
    Current,        // nothing new
    NotYet,         // its wave has not reached the practice
    Deferred,       // deferred by days after it became due
    Held,           // held at its release
    CheckedOnly,    // a release waits; the run only checked (outside the install hours, --check)
    TakenBack,      // the release on offer was taken back before and is not installed again
    RolledBack,     // installed, then taken back after the product's check failed (-11)
    Refused,        // a signed build refused the descriptor (-5)
    Failed,         // any failure of the type's own
    Stopped,        // a stop request ended the type's work
    NoDescriptor,   // no descriptor, and nothing waiting locally (-4)
    LeftForWindow,  // the install package under --no-follow-up: a person installs it
};

// The outcome of a type whose handling ended with result, where installed
// says whether a package of it was installed in the run (a waiting archive
// counts, even when a later step failed).
TOutcome OutcomeOf(TTypeResult result, bool installed);

// Every outcome, in the order above.
inline constexpr TOutcome kOutcomes[] = {
    TOutcome::Installed,    TOutcome::Current,     TOutcome::NotYet,    TOutcome::Deferred,
    TOutcome::Held,         TOutcome::CheckedOnly, TOutcome::TakenBack, TOutcome::RolledBack,
    TOutcome::Refused,      TOutcome::Failed,      TOutcome::Stopped,   TOutcome::NoDescriptor,
    TOutcome::LeftForWindow};

// The name of an outcome for scripts, kebab-case and stable ("installed",
// "not-yet", "taken-back", ...), and the outcome of a name.
const char* OutcomeName(TOutcome outcome);
std::optional<TOutcome> OutcomeNamed(std::string_view name);

// When an offered release is due for this practice: its waves and the
// administrator's deferral.
struct TReleaseTiming {
    bool Due = true;
    // The release is in waves: this practice's place (0 to 99) and the share
    // that has it now; -1 without waves.
    int Place = -1;
    int Percent = -1;
    // The vendor halted it: nobody new takes it.
    bool Halted = false;
    // When it is due ("" when halted or due), a published time.
    std::string DueAt;
    // When the wave the release is at now ends and the next begins ("" when
    // none follows, or without waves).
    std::string WaveEndsAt;
    // The administrator's deferral in days (0: none) played a part.
    int DeferDays = 0;
};

struct TTypeReport {
    std::string Type;
    // How the type's last step ended.
    TTypeResult Result = TTypeResult::NothingNew;
    // A package of the type was installed in this run (a waiting archive
    // counts, even when a later step of the type failed).
    bool Installed = false;
    // The cause of the result.
    TProblem Problem;
    // The type's last -2 problem (a package that could not be unpacked or
    // installed), kept whatever the type did after it: the text the
    // window's box shows.
    TProblem Message;
    // The date recorded for the type after the run ("" when none), and
    // before it.
    std::string Date;
    std::string PreviousDate;
    // The package URL the type downloaded or tried, "" when none.
    std::string Url;
    TPackageSource Source = TPackageSource::None;
    // The package was rebuilt from a delta package (what Source names).
    bool Delta = false;
    // The release was already in the type's shared folder, as the delta's
    // manifest has it (another workstation put it there): recorded, nothing
    // installed. Delta and Source say where the manifest came from.
    bool InPlace = false;
    // Why a delta that applied to the release installed was not used (the
    // full package came instead); empty otherwise.
    TProblem DeltaNotUsed;
    // What the run warns of though the type went on: the practice's own
    // package source failed or is no address.
    TProblem SourceWarning;
    // What else the run warns of for the type: a machine's setting that
    // does not apply to a type of the practice, a shared folder that no
    // longer holds what its record says.
    std::vector<TProblem> Warnings;
    // The release the descriptor offers ("" when none), and when it is due
    // (NotYet, Deferred).
    std::string Offered;
    TReleaseTiming Timing;
    // The delta a package was rebuilt from (Delta): the release it starts
    // from, and whether it was the one of approximate matching (a
    // "diffdelta").
    std::string DeltaBase;
    bool DiffDelta = false;
    // TakenBack: the release on offer was taken back for the practice (its
    // types) or on this machine, and when ("" where that is not known).
    bool TakenBackForPractice = false;
    std::string TakenBackAt;

    int32_t Code() const { return CodeOf(Result); }
    TOutcome Outcome() const { return OutcomeOf(Result, Installed); }
    // Ends the type's step with result and its problem.
    void Fail(TTypeResult result, TProblem problem) {
        Result = result;
        Problem = std::move(problem);
    }
};

// How the type's package came: "full", "delta", "in-place" (the release was
// already there) or "none".
const char* PackageKindName(const TTypeReport& report);

// Whether the type failed: failed, no descriptor, refused, rolled back, or
// its only release taken back with nothing installed.
bool TypeFailed(const TTypeReport& report);

// The follow-up program of the install package: the descriptor's values of
// the last type that reached the download step, and the folder it lies in.
struct TFollowUp {
    std::string Folder;  // the install package's folder (with "/"), "" when none
    std::string ToRun;
    std::string RunParams;
    // The install package's folder, held, once a package was installed: the
    // program is started from it (km::ExecuteFileIn), never by a path.
    std::shared_ptr<const km::TDir> Held;

    // Folder followed directly by ToRun.
    std::string Path() const { return Folder + ToRun; }
};

// How the product's own check went (RunSelfCheck).
struct TSelfCheck {
    bool Ran = false;
    bool Passed = false;
    // Why it failed, or why it was not run; empty when it passed.
    TProblem Problem;
};

struct TRunReport {
    bool InstallerMode = true;
    std::vector<TTypeReport> Types;
    // 0, or the run's own code: -1 (an error ended the run), -10 (locked).
    int32_t RunCode = 0;
    // The text that goes with the combined result: the problem of the run's
    // own code, else ResultProblem of the types.
    TProblem Problem;
    TFollowUp FollowUp;
    // A stop request ended the run or part of it.
    bool Stopped = false;
    // The run's time limit was reached (and stopped it).
    bool TimeLimitReached = false;
    // The process that held the product's lock (-10), when it is known.
    std::string LockHolder;
    // The run only checked what waits (outside the install hours, or
    // --check): nothing was downloaded or installed.
    bool CheckedOnly = false;
    // What the run warns of that is no type's (install hours that are no
    // hours).
    std::vector<TProblem> Warnings;
    // The product's check after the run installed something (the descriptor
    // named one), and, after a rollback, the check of the version restored.
    TSelfCheck Check;
    TSelfCheck Recheck;
};

// The legacy combined result: the run's own code when it has one; else the
// bits of the installed kinds (1 dev or partner, 2 patch, 4 install); else
// the codes of the last two types handled, later x 100 + earlier.
int32_t CombinedResultCode(const TRunReport& report);

// The text that goes with a combined result that is not the run's own:
// the last type's Message (the last package that could not be installed,
// never replaced by another code's cause), and only when no type has one,
// the last cause of any other code but -4 (whose text is the window's own).
TProblem ResultProblem(const std::vector<TTypeReport>& types);

// What a combined result says, for whoever holds only the number (the
// window reads it back from its worker): the install package was installed
// (its bit is set), or no type found a descriptor (the last two types' -4:
// the connection is missing).
// Inline: the window reads them without linking the engine.
inline constexpr int32_t kNoDescriptorResult = -404;
constexpr bool ResultInstalledFollowUpPackage(int32_t combined) {
    return combined > 0 && (combined & kFollowUpBit) != 0;
}
constexpr bool ResultFoundNoDescriptor(int32_t combined) {
    return combined == kNoDescriptorResult;
}

// Whether the run installed an install package whose program waits to be
// started.
bool HasFollowUp(const TRunReport& report);

// Whether the run went through without a failure: it ran to its end, handled
// its types and none of them failed (what a practice counts as its last
// success).
bool RunSucceeded(const TRunReport& report);

}  // namespace qb
