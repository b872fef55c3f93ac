#pragma once

// What qbupdate shows while it runs: one outcome line per type on standard
// output as each type ends; progress on standard error, a bar that rewrites
// itself on a terminal and nothing but the lines that matter (a wait for
// the lock, where a package comes from) otherwise, so that a journal holds
// every line once.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "quorbel/model/RunRequest.h"

namespace qbupdate {

class TConsole : public qb::TRunObserver {
  public:
    explicit TConsole(bool json);

    void TypeStarted(const std::string& type) override;
    void Expecting(int64_t total) override;
    void Received(int64_t bytes) override;
    void WaitingForLock(const std::string& holder) override;
    void EndingLockHolder(const std::string& holder) override;
    void FetchingFrom(const std::string& type, qb::TPackageSource source, bool delta) override;
    void TypeEnded(const qb::TTypeReport& report) override;
    void Checked(const qb::TSelfCheck& check, bool afterRollback) override;
    void ExpiredMediaUsed(const std::string& expires) override;
    void KeyListRefused(const qb::TProblem& problem) override;
    // Takes the bar off the terminal.
    void Clear();
    // Prints the lines held back: the types that failed for the descriptor
    // (none, or refused), one line for all that failed alike.
    void Flush();

  private:
    // A line of what the run is waiting for or was told, off the bar, on
    // standard error.
    void Say(const std::string& text);
    // The type's line, on standard output or in the journal.
    static void EmitOutcome(const qb::TTypeReport& report, const std::string& line);

    bool fJson;
    bool fTerminal;
    bool fDrawn = false;
    std::string fType;
    // A delta of the type was fetched: what comes after it is said too.
    bool fDeltaTried = false;
    int64_t fLastBytes = 0;
    std::vector<qb::TTypeReport> fHeld;
    // The size of the current download, 0 when not known.
    int64_t fTotal = 0;
    std::chrono::steady_clock::time_point fStart = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point fLastDraw{};
};

}  // namespace qbupdate
