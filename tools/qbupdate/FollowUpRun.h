#pragma once

// The follow-up program of an install package, as qbupdate runs it: in a
// session of its own (a terminal that closes does not end it), its output
// on standard error (the journal; standard output stays qbupdate's own),
// waited for within the run's time limit, its exit status reported.

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "quorbel/model/UpdateReport.h"

namespace qbupdate {

struct TFollowUpResult {
    // The program and its parameters as they were started.
    std::string Command;
    bool Started = false;
    // Its exit status when it ended (128 + N for signal N).
    std::optional<int> ExitCode;
    // Why it failed: it did not start, did not end in time, or a stop
    // ended the wait (it runs on). "" when it ended with 0.
    std::string Problem;
    bool StoppedWaiting = false;

    bool Ok() const { return Started && ExitCode == 0; }
};

// Starts followUp's program from the folder the run holds and waits for it
// at most timeLimit; shouldStop (may be empty) ends the wait.
TFollowUpResult RunFollowUp(const qb::TFollowUp& followUp, std::chrono::milliseconds timeLimit,
                            const std::function<bool()>& shouldStop);

}  // namespace qbupdate
