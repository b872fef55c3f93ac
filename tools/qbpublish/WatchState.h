#pragma once

// What qbpublish watch keeps from one run to the next, in a small file of
// the vendor's: where it stopped in each log, what it counted so far, and
// the releases it halted (so that it never halts one again that the vendor
// released after it had halted it). Read at the start of a run, written in
// one step at its end: a run that fails leaves the last run's state, and
// the next reads the same lines again.

#include <set>
#include <string>
#include <vector>

#include "FieldTally.h"
#include "LogReader.h"

namespace qbpublish {

struct TWatchState {
    std::string Project;
    std::vector<TLogPosition> Logs;
    std::map<TReleaseKey, TReleaseCounts> Releases;
    // "type date" of each release this watch halted.
    std::set<std::string> Halted;
};

// The state in file: an empty one when there is none. EPublishError for a
// file that is not one.
TWatchState LoadWatchState(const std::string& file);

// Writes state to file in one step (mode 0600).
void SaveWatchState(const std::string& file, const TWatchState& state);

// Where the state of a watch of the project folder out lives without
// --state: below $XDG_STATE_HOME (else ~/.local/state), qbpublish/, named
// after the project and the folder.
std::string DefaultWatchStateFile(const std::string& out, const std::string& project);

// Holds an exclusive lock on "<state file>.lock" while it lives, so that two
// runs (cron starting the next while the last still runs) never count the
// same lines twice. Held() is false when another run holds it.
class TWatchLock {
  public:
    explicit TWatchLock(const std::string& stateFile);
    ~TWatchLock();
    TWatchLock(const TWatchLock&) = delete;
    TWatchLock& operator=(const TWatchLock&) = delete;

    bool Held() const { return fHeld; }

  private:
    int fFd = -1;
    bool fHeld = false;
};

}  // namespace qbpublish
