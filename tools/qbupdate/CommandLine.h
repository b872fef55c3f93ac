#pragma once

// The options of qbupdate.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace qbupdate {

struct TOptions {
    bool Check = false;
    bool Json = false;
    bool FollowUp = true;
    bool Help = false;
    bool Version = false;
    bool Status = false;
    // --practice-status: every workstation of the practice.
    bool PracticeStatus = false;
    // --hold TYPE / --unhold TYPE: the machine's held types ("" without).
    std::string Hold;
    std::string Unhold;
    // --rollback TYPE|all: put back the kept previous version ("" without).
    std::string Rollback;
    // --practice hold|unhold TYPE, defer DAYS TYPE, channel NAME TYPE: the
    // practice's controls of one of its types ("" without); the value is
    // the days or the channel ("-": the common one).
    std::string PracticeAction;
    std::string PracticeValue;
    std::string PracticeType;
    // --practice defer: its days, read once here.
    int PracticeDays = 0;
    // --allow TYPE DATE: lift the ban of a release taken back.
    std::string AllowType;
    std::string AllowDate;
    // --metrics FILE: a Prometheus text file after the run.
    std::string MetricsFile;
    // --export DIR: write offline media; --from DIR: update from them.
    std::string ExportDir;
    std::string MediaDir;
    // --allow-unsigned-media: media are used in a build without keys.
    bool AllowUnsignedMedia = false;
    // --max-age DAYS: with --from, media whose signed descriptor expired at
    // most that long ago are used (0: never).
    int MaxAgeDays = 0;
    // --debug (or QBUPDATE_DEBUG=1 in the environment): every step of the
    // run, and why, on standard error.
    bool Debug = false;
    std::chrono::seconds Timeout = std::chrono::hours(4);
};

// The exit codes, as --help and README list them.
enum TExitCode : int {
    kExitOk = 0,            // the run succeeded, or everything was current
    kExitFailed = 1,        // any other failure
    kExitUsage = 2,         // a wrong option
    kExitNoDescriptor = 3,  // no descriptor: server, network or its signature
    kExitLocked = 4,        // another update of this product held it too long
    kExitStopped = 5,       // stopped by SIGINT, SIGTERM or the time limit
    kExitNotSetUp = 6,      // the product is not set up (no installation or data folder)
    kExitUpdatesWait = 10,  // --check: a run would install something
};

extern const char* const kUsage;

// The options of args (without the program's name); nothing, with error
// set, for a wrong one.
std::optional<TOptions> ParseCommandLine(const std::vector<std::string>& args, std::string& error);

}  // namespace qbupdate
