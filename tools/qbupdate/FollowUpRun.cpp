/*
 * Starts an install package's follow-up program and polls for its end, checking between looks of
 * at most kLook whether the caller wants to stop and whether the time limit has passed. A stop
 * leaves the program running; the limit ends its whole process group, first with SIGTERM and then,
 * after kGrace, with SIGKILL.
 */
#include "FollowUpRun.h"

#include <signal.h>

#include <algorithm>

#include "common/base/SysError.h"
#include "common/base/Translate.h"
#include "common/files/ExecuteFile.h"

namespace qbupdate {
namespace {

// What a wait checks for between its looks.
constexpr std::chrono::milliseconds kLook{200};
// How long the program has to end after SIGTERM before SIGKILL.
constexpr std::chrono::seconds kGrace{10};

}  // namespace

TFollowUpResult RunFollowUp(const qb::TFollowUp& followUp, std::chrono::milliseconds timeLimit,
                            const std::function<bool()>& shouldStop) {
    TFollowUpResult result;
    // Set before any check, so every result names the program, even one that never started.
    result.Command = followUp.Path() + (followUp.RunParams.empty() ? "" : " " + followUp.RunParams);
    if (!followUp.Held) {
        result.Problem = km::Tr("sein Ordner wird nicht gehalten");
        return result;
    }
    int error = 0;
    const pid_t pid =
        km::StartProgramIn(*followUp.Held, followUp.ToRun, followUp.RunParams,
                           {.NewSession = true, .OutputToStandardError = true}, error);
    if (pid < 0) {
        result.Problem = km::Tr("es startete nicht: ") + km::SysErrorMessage(error);
        return result;
    }
    result.Started = true;
    const auto deadline = std::chrono::steady_clock::now() + timeLimit;
    // Each pass waits at most kLook or the time left: with a 500 ms limit, 200, 200, then 100 ms
    // before the limit is reached.
    while (!result.ExitCode) {
        if (shouldStop && shouldStop()) {
            result.StoppedWaiting = true;
            result.Problem = km::TrArgs("qbupdate wartet nicht länger; es läuft weiter (pid %s)",
                                        {std::to_string(pid)});
            return result;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left <= std::chrono::milliseconds(0)) {
            // Its session goes with it: whatever it started too.
            ::kill(-pid, SIGTERM);
            if (!km::WaitForExit(pid, kGrace)) {
                ::kill(-pid, SIGKILL);
                km::WaitForExit(pid, kGrace);
            }
            // ExitCode stays empty here, so Ok() is false whatever status the program ended with.
            result.Problem = km::Tr("es endete nicht innerhalb der Zeitgrenze und wurde beendet");
            return result;
        }
        result.ExitCode = km::WaitForExit(pid, std::min(left, kLook));
    }
    if (*result.ExitCode != 0) {
        result.Problem =
            km::TrArgs("es endete mit dem Status %s", {std::to_string(*result.ExitCode)});
    }
    return result;
}

}  // namespace qbupdate
