#pragma once

// What went wrong in an update run, as the engine reports it: an id and its
// arguments, never a finished sentence. The window and qbupdate turn a
// problem into the user's language when they show it (ProblemText), on their
// own thread and after they have bound the message catalogue; the engine
// never translates.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qb {

// Each id has one row in the problem table (ProblemRows below): its name,
// its arguments and its text.
enum class TProblemId {
    None,
    // {text}: a text of the system or of a library, shown as it is.
    Message,
    // {fixedText, detail}: one of a library's fixed texts (ZIP, HTTP), which
    // the catalogue translates, followed by its detail as it is.
    LibraryText,
    // {holder}: another update of the product held it for all of the lock
    // wait; holder names the process when it is known ("" otherwise).
    AnotherUpdate,
    // {element}: a descriptor value element that is not one text node.
    ElementNotSingleText,
    // {}: a signed build refused the descriptor for this reason.
    DescriptorNotSigned,
    DescriptorBadSignature,
    DescriptorNoPublished,
    DescriptorOlder,
    DescriptorNotYetValid,
    // {archive, cause}: the package archive is missing or cannot be used.
    ArchiveMissing,
    // {cause}: the package could not be moved or copied into place.
    PlaceFailed,
    // {}: the product's installer recorded no data folder (DatabaseDir).
    NoDataFolder,
    // {}: the product's installer recorded no installation folder (InstallDir).
    NoInstallFolder,
    // {folder}: a folder the product's installer recorded does not exist.
    FolderMissing,
    // {url, expected, received}: the package is not the one the vendor signed.
    DigestMismatch,
    // {toRun}: the install package names a follow-up program outside itself.
    FollowUpOutside,
    // {url, cause}: the package could not be downloaded.
    DownloadFailed,
    // {url, cause}: the descriptor could not be downloaded.
    DescriptorDownloadFailed,
    // {url, size}: the package grew beyond its signed size.
    PackageTooLarge,
    // {}: the run was asked to stop.
    Stopped,
    // {folder}: offline media in a build without keys, which nothing can check.
    MediaNotSigned,
    // {file}: a delta's base file is not installed, or not as the delta's
    // base release had it.
    DeltaBaseMissing,
    DeltaBaseChanged,
    // {base}: the delta starts from another release than the one installed.
    DeltaOtherBase,
    // {detail}: the delta itself cannot be used (damaged, incomplete).
    DeltaUnusable,
    // {}, Causes: every source of the package failed, each for its cause, in
    // the order they were tried.
    EverySourceFailed,
    // {}, Causes: the practice's own package source failed for its cause;
    // the package came from elsewhere.
    PracticeSourceFailed,
    // {value}: the practice's package source (PackageSource) is not an http
    // or https address; it is not used.
    PracticeSourceInvalid,
    // {exit status, last lines of its output}: the product's check failed;
    // the update was taken back.
    CheckFailed,
    // {seconds, last lines of its output}: the product's check did not end
    // in its time; the update was taken back.
    CheckTimedOut,
    // {program, cause}: the product's check could not be started; the
    // update was taken back.
    CheckNotStarted,
    // {type, what stands in the way}: a rollback an earlier run began could
    // not be finished; the type is not updated until it is.
    RollbackBlocked,
    // A rollback by hand refused before anything moved: {type, date kept,
    // kept since}: the kept version is not what was kept; {type, date
    // installed, host, time}: what is installed is not what was recorded.
    RollbackKeptChanged,
    RollbackInstalledChanged,
    // {type, setting}: a machine's setting names a type that lives in the
    // practice's shared folder; not applied (a warning).
    PracticeControlIgnored,
    // {type, date, host, time}: the practice's shared folder of the type no
    // longer holds the release its record names; installed afresh (a
    // warning).
    FolderChanged,
    // {setting, value}: a machine's value is set but is no valid value; not
    // used (a warning).
    SettingNotUsed,
    // {time}: the signed descriptor expired at time (or names no valid
    // expiry); refused.
    DescriptorExpired,
    // {signers, threshold}: the descriptor is signed by fewer distinct keys
    // than the build asks; refused.
    DescriptorTooFewKeys,
    // {program}: the check was not run as root: another account could have
    // changed the program (or a folder on its way).
    CheckNotTrusted,
    // The vendor's key list (a build with root keys). A step refused, with
    // the file's name: the run goes on with the newest list it trusts.
    KeyListMissing,       // {name}
    KeyListOversized,     // {name}
    KeyListMalformed,     // {name}
    KeyListVersionDown,   // {name, version, trusted version}
    KeyListSkipped,       // {name, version, expected version}
    KeyListBadSignature,  // {name}
    KeyListDifferent,     // {name, version}
    // {trusted version}: the server's list lies further ahead than one run
    // walks.
    KeyListStepsLeft,
    // No list to judge descriptors by; every descriptor is refused: none
    // trusted yet ({}), or the one trusted expired ({version, time}).
    NoKeyList,
    KeyListExpired,
    // A build with root keys: the descriptor names no expiry; refused.
    DescriptorNoExpiry,
    // The last id: every id lies between None and it.
    Last = DescriptorNoExpiry,
};

struct TProblem {
    TProblem() = default;
    TProblem(TProblemId id, std::vector<std::string> args = {}, std::vector<TProblem> causes = {})
        : Id(id), Args(std::move(args)), Causes(std::move(causes)) {}

    TProblemId Id = TProblemId::None;
    std::vector<std::string> Args;
    // The problems this one sums up, each shown in its own words.
    std::vector<TProblem> Causes;

    bool Empty() const { return Id == TProblemId::None; }
    bool operator==(const TProblem&) const = default;
};

// The problem's text in the user's language (through the message
// catalogue). Call it where the text is shown, after the catalogue is bound.
std::string ProblemText(const TProblem& problem);

// The problem's German text, the catalogue's key (what the window shows
// without a catalogue): for the worker's CustomReturnValue.
std::string ProblemTextGerman(const TProblem& problem);

// The one table of problems: for each id its name for scripts, how many
// arguments it takes, how its text is made, and its German text (the
// message catalogue's key). A new problem is an id above and a row in the
// table.

// How a problem's text is made of its German text and its arguments.
enum class TTextForm {
    // Each "%s" of the text takes the next argument ("" for a missing one).
    Fill,
    // The first argument is the whole text: a text of the system or of a
    // library, shown as it is.
    Verbatim,
    // The first argument is one of a library's fixed texts, which the
    // catalogue translates; the second follows as it is.
    Library,
    // The first argument follows the text, as it always did.
    Appended,
    // Each cause follows the text in its own words, numbered when there is
    // more than one, in the order the sources were tried.
    Causes,
};

struct TProblemRow {
    TProblemId Id;
    // Kebab-case and stable ("download-failed"); "" for None alone.
    const char* Name;
    // The arguments the id is raised with (its causes not counted).
    int Args;
    TTextForm Form;
    // The German text; "" where the arguments are the text.
    const char* German;
    // Fill: the text when the first argument is empty (a holder that is not
    // known), nullptr where the text is the same either way.
    const char* GermanWithout = nullptr;
};

// The row of id; an id outside the enumeration gets None's.
const TProblemRow& ProblemRow(TProblemId id);

// Every row, one per id, in the ids' order.
std::span<const TProblemRow> ProblemRows();

// A short name of the problem for scripts ("download-failed", ...), one
// for each id, and the id of a name.
const char* ProblemName(TProblemId id);
std::optional<TProblemId> ProblemIdNamed(std::string_view name);

}  // namespace qb
