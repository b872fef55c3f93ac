#pragma once

// Keeps two updaters from installing into one product at the same time.
//
// The lock is an advisory lock (flock) on the product's data folder itself
// (DatabaseDir), the one folder every run of the product holds, whoever runs
// it; the operating system releases it when the process ends, however it
// ends. A folder is locked rather than a file in the shared configuration
// folder: the product's users may rename or replace anything there, which
// would give a second run a lock of its own, while the data folder lies in
// a folder only root may change.
//
// Every account that may read the folder may hold the lock, so the wait is
// bounded. After the whole wait, a run of root ends the holders when all of
// them run as other accounts (a stop first, SIGTERM, which the updaters
// answer by ending their run; then SIGKILL after the grace period) and takes
// the lock; a holder of root's own (another update) ends the run with -10.

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "common/files/Dir.h"

namespace qb {

class IClock;

class TUpdateLock {
  public:
    enum class TState {
        Held,      // this run may go on
        Stopped,   // shouldStop ended the wait
        TimedOut,  // another holder kept the lock for all of maxWait
    };

    struct TTimes {
        // How long the run waits for the lock.
        std::chrono::milliseconds Wait;
        // How long a holder of another account has to end after its stop.
        std::chrono::milliseconds Grace;
    };

    // Waits for the lock on the held folder, polling shouldStop every 100
    // ms, by clock. onWait (may be empty) is called once when the lock is
    // found held, with a description of its holder ("" when unknown); onEnd
    // when a holder of another account is ended. Without a folder, or with a
    // lock that cannot be taken at all (an flock error, written to the debug
    // log) there is nothing to lock and the lock counts as held.
    TUpdateLock(const km::TDir& folder, const std::function<bool()>& shouldStop, TTimes times,
                IClock& clock, const std::function<void(const std::string&)>& onWait = {},
                const std::function<void(const std::string&)>& onEnd = {});
    TUpdateLock(const TUpdateLock&) = delete;
    TUpdateLock& operator=(const TUpdateLock&) = delete;

    TState State() const { return fState; }
    bool Held() const { return fState == TState::Held; }
    // Who held the lock while this run waited ("" when it never waited or
    // the holder is unknown).
    const std::string& Holder() const { return fHolder; }

  private:
    // Waits until the lock is taken, shouldStop answers true or deadline.
    bool WaitUntil(std::chrono::steady_clock::time_point deadline,
                   const std::function<bool()>& shouldStop, IClock& clock);
    // Ends the holders of the lock when all of them run as other accounts
    // (a stop, then SIGKILL after the grace period) and waits for the lock;
    // false when a holder is of this account or none could be ended.
    bool EndHolders(TTimes times, const std::function<bool()>& shouldStop, IClock& clock,
                    const std::function<void(const std::string&)>& onEnd);

    km::TDir fFolder;
    TState fState = TState::Stopped;
    std::string fHolder;
};

// A description of the process that took the flock on the file open as fd
// ("pid 1234 (qbupdate)"), "" when none is found or the kernel cannot name
// it to this process (one of another pid namespace, or gone there).
std::string LockHolder(int fd);

// Every other process that holds the flock on the file open as fd: each
// process with a descriptor of its open file (found through
// /proc/<pid>/fdinfo), which the process that took it may no longer be.
std::vector<pid_t> LockHolders(int fd);

}  // namespace qb
