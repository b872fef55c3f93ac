/*
 * Runs the product's self-check once in SOURCE's patch folder and turns its outcome into a message
 * for the publisher. TryCheck opens that folder, hands it to qb::RunSelfCheck with the default
 * check user, and Why maps the problem's id to a sentence, taking the exit status or seconds from
 * argument 0 and the output lines from argument 1.
 */
#include "TryCheck.h"

#include <cerrno>

#include "common/base/SysError.h"
#include "common/files/Dir.h"
#include "quorbel/model/PracticeControl.h"
#include "quorbel/run/SelfCheck.h"

namespace qbpublish {
namespace {

// The argument i of a problem, "" when it has none.
std::string Arg(const qb::TProblem& problem, size_t i) {
    // Missing arguments read as "", so Why never indexes past the list.
    return i < problem.Args.size() ? problem.Args[i] : std::string();
}

// The check's outcome in the publisher's words.
std::string Why(const qb::TSelfCheck& result, const std::string& shown) {
    const qb::TProblem& problem = result.Problem;
    // For example CheckFailed with Args {"3", "boom"} gives "<program> exited with status 3:
    // boom"; without a second argument nothing follows the status.
    const std::string lines = Arg(problem, 1).empty() ? "" : ": " + Arg(problem, 1);
    switch (problem.Id) {
        case qb::TProblemId::CheckFailed:
            return shown + " exited with status " + Arg(problem, 0) + lines;
        case qb::TProblemId::CheckTimedOut:
            return shown + " did not end within " + Arg(problem, 0) + " seconds" + lines;
        case qb::TProblemId::CheckNotStarted:
            return shown + " could not be started" + lines;
        case qb::TProblemId::CheckNotTrusted:
            return shown + " was not run: another account could change it";
        default:
            return shown + " did not pass";
    }
}

}  // namespace

std::string TryCheck(const std::string& sourceDir, const qb::TCheckSpec& check) {
    // Joined with one slash either way: "src" and "src/" both give "src/patch".
    const std::string folder = sourceDir + (sourceDir.ends_with("/") ? "" : "/") + "patch";
    const km::TDir patch = km::TDir::Open(folder);
    if (!patch.Valid()) {
        return folder +
               " (what the installation folder gets, where the check runs) cannot be "
               "opened: " +
               km::SysErrorMessage(errno);
    }
    const qb::TSelfCheck result = qb::RunSelfCheck(patch, check, qb::kDefaultCheckUser);
    // Both flags must hold; anything else is described by Why, naming the program by its path
    // inside the patch folder.
    return result.Ran && result.Passed ? std::string() : Why(result, patch.PathOf(check.Program));
}

}  // namespace qbpublish
