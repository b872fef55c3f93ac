#pragma once

// qbpublish watch: counts the outcome reports in a web server's access
// logs per release and wave, and halts a published release that fails too
// many of the practices that took it. Made to run from cron every few
// minutes: each run reads only what the logs gained since the last (the
// state file), two runs never overlap (a lock), and a run repeated changes
// nothing. It never takes a halt back, never halts again a release that the
// vendor released after a halt of its own, and halts a critical release
// only when told to (HaltCritical); otherwise it says so on every run.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "Publisher.h"

namespace qbpublish {

// However sure the bound, fewer failure reports than this never halt a
// release: the watch looks again every few minutes, and a good release
// whose first few reports happen to hold two failures must not be halted
// on them (with 0.3 % of practices failing a good release, halting on 2 or
// 3 failures would halt about one good release in ten or fifty).
inline constexpr int64_t kMinFailures = 5;

struct TWatchOptions {
    std::string OutDir;
    // The project the reports name ("" : OutDir's folder name, as the
    // server's qbdata/<project>/ folder has it).
    std::string Project;
    std::vector<std::string> Logs;
    // A release is halted when the lower bound of its failure rate is above
    // this share (0.02 = 2 %) and at least MinReports practices reported
    // taking it.
    double HaltAbove = 0.02;
    int64_t MinReports = 20;
    bool HaltCritical = false;
    // The keys a halt is signed with (PKCS#8 PEM) and its expiry.
    std::string SignKeyPem;
    std::vector<std::string> MoreSignKeyPems;
    int ExpiresDays = kDefaultExpiresDays;
    // Where the counts go in Prometheus's text format ("" : nowhere), and
    // the state file ("" : DefaultWatchStateFile).
    std::string PromFile;
    std::string StateFile;
    std::chrono::system_clock::time_point Now = std::chrono::system_clock::now();
};

struct TWatchResult {
    // Another run holds the lock: nothing was read or done.
    bool Busy = false;
    // The table, a line each.
    std::vector<std::string> Table;
    // What happened or needs the vendor: "halted patch 20261220: ...", a
    // critical release above the threshold.
    std::vector<std::string> Said;
    std::vector<std::string> Halted;
    // A critical release is above the threshold and was not halted.
    bool Attention = false;
    int64_t Lines = 0;
};

// Raises EPublishError when a log, the state or the project folder cannot
// be read or the halt cannot be written; the state stays as the last run
// left it then.
TWatchResult Watch(const TWatchOptions& options);

}  // namespace qbpublish
