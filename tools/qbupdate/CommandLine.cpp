/*
 * Turns qbupdate's arguments into TOptions through the table kOptions. Each argument must be an
 * option name. A switch writes its bool member; an option with values gets the words after it, up
 * to its count, as a span. Its taker checks them, writes the options, and may narrow the span to
 * the words it used, which the loop then skips. Once every argument is read, ConflictOf rejects
 * combinations that do not go together, so the order on the line does not matter.
 */
#include "CommandLine.h"

#include <algorithm>
#include <span>

#include "common/base/NumberText.h"

namespace qbupdate {

// RunCommand prints this for --help and after any parse error; the exit codes listed here are the
// kExit values it returns.
const char* const kUsage =
    "usage: qbupdate [--check | --status | --practice-status | --export DIR |\n"
    "                 --from DIR [--max-age DAYS] |\n"
    "                 --rollback TYPE|all | --hold TYPE | --unhold TYPE |\n"
    "                 --practice hold|unhold TYPE | --practice defer DAYS TYPE |\n"
    "                 --practice channel NAME TYPE | --allow TYPE DATE]\n"
    "                [--json] [--no-follow-up] [--timeout SECONDS] [--allow-unsigned-media]\n"
    "                [--metrics FILE] [--debug]\n"
    "\n"
    "Updates the installed product from the vendor's configuration server, as the\n"
    "online updater's window does, without a display: every update type (dev,\n"
    "partner, patch, install) gets the packages newer than the ones recorded.\n"
    "\n"
    "  --check            fetch only the descriptor and say what a run would install;\n"
    "                     nothing is changed, no package is downloaded\n"
    "  --status           show the outcome of qbupdate's last run and, per type, the\n"
    "                     previous version kept for a rollback\n"
    "  --practice-status  show every workstation of the practice as its last run left\n"
    "                     it in the shared data folder: last run, last success, each\n"
    "                     type's release, failures, machines not seen for a week\n"
    "  --export DIR       write the current descriptor, its signature and every\n"
    "                     package it names into DIR (offline media), each checked;\n"
    "                     the product is not changed\n"
    "  --from DIR         update from offline media that --export wrote instead of\n"
    "                     the server, with the same checks; a build without keys\n"
    "                     refuses media (nothing can check them) unless told\n"
    "  --rollback TYPE|all\n"
    "                     put back the previous version kept of TYPE (dev, partner or\n"
    "                     patch) or of all of them, record its date and never offer\n"
    "                     the release it replaces again; exit 1 when none is kept\n"
    "  --max-age DAYS     with --from: use media whose signed descriptor expired at\n"
    "                     most DAYS ago (refused otherwise, as from a server)\n"
    "  --hold TYPE        keep TYPE (patch or install) at its recorded release on\n"
    "                     this machine (every run, the window's too) until --unhold\n"
    "                     TYPE (root: the machine value HoldTypes)\n"
    "  --unhold TYPE      release TYPE again\n"
    "  --practice hold|unhold TYPE, --practice defer DAYS TYPE,\n"
    "  --practice channel NAME TYPE\n"
    "                     decide dev or partner (the practice's shared folder) for\n"
    "                     every workstation: hold it at its release, take a release\n"
    "                     DAYS days after it became due (0: at once), read it from\n"
    "                     channel NAME (\"-\": the common descriptor)\n"
    "  --allow TYPE DATE  allow the release DATE of TYPE again after it was taken\n"
    "                     back (for the practice: dev, partner; this machine: patch)\n"
    "  --allow-unsigned-media\n"
    "                     with --from in a build without keys: install what the\n"
    "                     media hold unchecked (never an install package as root)\n"
    "  --json             one JSON object on standard output instead of the text\n"
    "  --no-follow-up     leave an install package (its program needs a person) for\n"
    "                     the window: it is not downloaded, installed or recorded\n"
    "  --metrics FILE     after the run, write its outcome for node_exporter's\n"
    "                     textfile collector to FILE (replaced in one step)\n"
    "  --timeout SECONDS  end a run that takes longer, as a stop does (default 14400)\n"
    "  --debug            every step of the run and why (a delta not used, a source\n"
    "                     skipped) on standard error; QBUPDATE_DEBUG=1 in the\n"
    "                     environment does the same (the service reads it from\n"
    "                     /etc/default/qbupdate)\n"
    "  --help\n"
    "  --version          the version, the configuration server and the keys trusted\n"
    "\n"
    "One line per type on standard output; progress on standard error (a\n"
    "terminal only). Exit codes:\n"
    "  0   the run succeeded or everything was current (with --check: nothing waits)\n"
    "  1   any other failure (the text says which type failed and why)\n"
    "  2   a wrong option\n"
    "  3   no update descriptor (server, network, or refused signature)\n"
    "  4   another update of this product held it for the whole lock wait\n"
    "  5   stopped by SIGINT, SIGTERM or the time limit (nothing half-installed)\n"
    "  6   the product is not set up (no installation or data folder recorded)\n"
    "  10  with --check: updates wait\n";

namespace {

// The words after an option on the command line: as many as it takes, fewer
// where the line ends first. A taker that takes fewer narrows them.
using TWords = std::span<const std::string>;

// One option: its name and either the field it switches or how many words
// follow it, the field a value goes to (options of one) and what checks
// them and puts them there ("" or what is wrong).
struct TOption {
    const char* Name;
    // Member the entry sets to SwitchTo. Every entry without Take must name one, because
    // ParseCommandLine writes through it unchecked.
    bool TOptions::*Switch = nullptr;
    // False only for --no-follow-up, which clears FollowUp.
    bool SwitchTo = true;
    // Most words handed to Take; fewer are handed when the line ends first.
    size_t Values = 0;
    // Member written through by the takers that use it: TakeFolder, TakeMetrics, TakeMachineType,
    // TakeRollback. The other takers write named members directly.
    std::string TOptions::*Field = nullptr;
    // Returns "" on success or the error text. The words left in the span when it returns are the
    // ones consumed.
    std::string (*Take)(const TOption& option, TWords& words, TOptions& options) = nullptr;
};

// An empty span gives "", so each taker reports a missing value in its own words.
std::string FirstOf(TWords words) {
    return words.empty() ? std::string() : words.front();
}

// Only an absolute name is accepted: "metrics.prom" is refused, "/var/lib/x.prom" is kept.
std::string TakeMetrics(const TOption& option, TWords& words, TOptions& options) {
    const std::string file = FirstOf(words);
    if (file.empty() || file.front() != '/') {
        return "--metrics needs an absolute file name";
    }
    options.*option.Field = file;
    return {};
}

// The lower bound of 1 keeps MaxAgeDays above zero once given, which is how ConflictOf tells the
// option was used.
std::string TakeMaxAge(const TOption&, TWords& words, TOptions& options) {
    const std::string value = FirstOf(words);
    const std::optional<int> days = km::ParseDigitsIn<int>(value, 1, 3650);
    if (!days) {
        return "--max-age takes 1 to 3650 days, not \"" + value + "\"";
    }
    options.MaxAgeDays = *days;
    return {};
}

// --hold and --unhold: a type each machine decides.
std::string TakeMachineType(const TOption& option, TWords& words, TOptions& options) {
    // "--hold" or "--unhold". substr(2) drops the dashes, so "--hold dev" is answered with "use
    // --practice hold dev".
    const std::string name = option.Name;
    const std::string type = FirstOf(words);
    if (type == "dev" || type == "partner") {
        // The practice's shared folder holds them: a machine's hold would
        // half-apply.
        return type + " is the practice's: use --practice " + name.substr(2) + " " + type;
    }
    // Any other word, an empty one included, is refused here.
    if (type != "patch" && type != "install") {
        return name + " takes patch or install (dev and partner: --practice)";
    }
    options.*option.Field = type;
    return {};
}

// --practice hold|unhold TYPE, defer DAYS TYPE, channel NAME TYPE.
std::string TakePractice(const TOption&, TWords& words, TOptions& options) {
    // The first word picks the form and with it how many words the option uses.
    const std::string action = FirstOf(words);
    const bool withValue = action == "defer" || action == "channel";
    if (action != "hold" && action != "unhold" && !withValue) {
        return "--practice takes hold TYPE, unhold TYPE, defer DAYS TYPE or channel NAME TYPE";
    }
    // hold and unhold take an action and a type, while defer and channel take a value in between.
    const size_t needed = withValue ? 3 : 2;
    if (words.size() < needed) {
        return "--practice " + action + " needs " + (withValue ? "a value and " : "") +
               "a type (dev or partner)";
    }
    // The table allows three words, so "--practice hold dev --json" hands over "--json" too.
    // Narrowing to two leaves it for the loop to read as its own option.
    words = words.first(needed);
    options.PracticeAction = action;
    options.PracticeValue = withValue ? words[1] : std::string();
    // The type is always the last word kept, so for "defer 7 dev" it is "dev".
    options.PracticeType = words.back();
    if (options.PracticeType != "dev" && options.PracticeType != "partner") {
        return "--practice decides dev and partner (the practice's shared folder); " +
               options.PracticeType + " is each machine's: --hold, DeferDays, UpdateChannel";
    }
    if (action == "defer") {
        // The channel value is not checked here; Practice in Command.cpp checks the name and maps
        // "-" to the common descriptor.
        const std::optional<int> days = km::ParseDigitsIn<int>(options.PracticeValue, 0, 365);
        if (!days) {
            return "--practice defer takes 0 to 365 days, not \"" + options.PracticeValue + "\"";
        }
        options.PracticeDays = *days;
    }
    return {};
}

std::string TakeAllow(const TOption&, TWords& words, TOptions& options) {
    // Both words must be present and the date non-empty. The fields are written before the type
    // check, but a refusal discards the options anyway.
    if (words.size() < 2 || words[1].empty()) {
        return "--allow needs a type and the date of the release taken back";
    }
    options.AllowType = words[0];
    options.AllowDate = words[1];
    if (options.AllowType != "dev" && options.AllowType != "partner" &&
        options.AllowType != "patch") {
        return "--allow takes dev, partner or patch";
    }
    return {};
}

// install is not accepted, as the message says.
std::string TakeRollback(const TOption& option, TWords& words, TOptions& options) {
    const std::string type = FirstOf(words);
    if (type != "all" && type != "dev" && type != "partner" && type != "patch") {
        return "--rollback takes dev, partner, patch or all (an install package is never kept)";
    }
    options.*option.Field = type;
    return {};
}

// --export and --from.
std::string TakeFolder(const TOption& option, TWords& words, TOptions& options) {
    const std::string folder = FirstOf(words);
    if (folder.empty()) {
        return std::string(option.Name) + " needs a folder";
    }
    options.*option.Field = folder;
    return {};
}

// The longest time limit, some hundred years: the run's deadline is the
// steady clock's now plus the limit in nanoseconds, and a limit beyond some
// 290 years would carry it round to a time already gone, stopping every run
// at once.
constexpr long long kMaxTimeoutSeconds = 100LL * 366 * 24 * 3600;

// The upper bound is 100 * 366 * 24 * 3600 = 3162240000 seconds.
std::string TakeTimeout(const TOption&, TWords& words, TOptions& options) {
    if (words.empty()) {
        return "--timeout needs a number of seconds";
    }
    const std::optional<long long> seconds =
        km::ParseDigitsIn<long long>(words[0], 1, kMaxTimeoutSeconds);
    if (!seconds) {
        return "--timeout takes a positive number of seconds, not \"" + words[0] + "\"";
    }
    options.Timeout = std::chrono::seconds(*seconds);
    return {};
}

// Names must be unique, since FindOption returns the first match; "-h" is a second entry for Help.
constexpr TOption kOptions[] = {
    {.Name = "--check", .Switch = &TOptions::Check},
    {.Name = "--status", .Switch = &TOptions::Status},
    {.Name = "--practice-status", .Switch = &TOptions::PracticeStatus},
    {.Name = "--export", .Values = 1, .Field = &TOptions::ExportDir, .Take = TakeFolder},
    {.Name = "--from", .Values = 1, .Field = &TOptions::MediaDir, .Take = TakeFolder},
    {.Name = "--max-age", .Values = 1, .Take = TakeMaxAge},
    {.Name = "--rollback", .Values = 1, .Field = &TOptions::Rollback, .Take = TakeRollback},
    {.Name = "--hold", .Values = 1, .Field = &TOptions::Hold, .Take = TakeMachineType},
    {.Name = "--unhold", .Values = 1, .Field = &TOptions::Unhold, .Take = TakeMachineType},
    // Three words at most: hold and unhold take two.
    {.Name = "--practice", .Values = 3, .Take = TakePractice},
    {.Name = "--allow", .Values = 2, .Take = TakeAllow},
    {.Name = "--json", .Switch = &TOptions::Json},
    {.Name = "--no-follow-up", .Switch = &TOptions::FollowUp, .SwitchTo = false},
    {.Name = "--timeout", .Values = 1, .Take = TakeTimeout},
    {.Name = "--allow-unsigned-media", .Switch = &TOptions::AllowUnsignedMedia},
    {.Name = "--metrics", .Values = 1, .Field = &TOptions::MetricsFile, .Take = TakeMetrics},
    {.Name = "--debug", .Switch = &TOptions::Debug},
    {.Name = "--help", .Switch = &TOptions::Help},
    {.Name = "-h", .Switch = &TOptions::Help},
    {.Name = "--version", .Switch = &TOptions::Version},
};

// Exact, case-sensitive comparison, so forms like "--timeout=60" are unknown options.
const TOption* FindOption(const std::string& name) {
    for (const TOption& option : kOptions) {
        if (name == option.Name) {
            return &option;
        }
    }
    return nullptr;
}

// What is wrong with the options together ("" when nothing is).
std::string ConflictOf(const TOptions& options) {
    // Each mode adds one, so "--check --status" makes 2 and is refused. A plain update run is zero
    // modes.
    const int modes = int(options.Status) + int(options.PracticeStatus) + int(options.Check) +
                      int(!options.ExportDir.empty()) + int(!options.MediaDir.empty()) +
                      int(!options.Rollback.empty()) + int(!options.Hold.empty()) +
                      int(!options.Unhold.empty()) + int(!options.PracticeAction.empty()) +
                      int(!options.AllowType.empty());
    if (modes > 1) {
        return "--status, --practice-status, --check, --export, --from, --rollback, --hold, "
               "--unhold, --practice and --allow exclude each other";
    }
    // --metrics is allowed with no mode, which is a run, or with --from, the one mode that also
    // runs. With --check it is refused.
    if (!options.MetricsFile.empty() && (modes > 0 && options.MediaDir.empty())) {
        return "--metrics goes with a run";
    }
    if (options.MaxAgeDays > 0 && options.MediaDir.empty()) {
        return "--max-age goes with --from";
    }
    if (options.AllowUnsignedMedia && options.MediaDir.empty()) {
        return "--allow-unsigned-media goes with --from";
    }
    return {};
}

}  // namespace

// Empty args give the default options, a plain update run. A repeated option overwrites its
// earlier value, so "--hold patch --hold install" keeps install.
std::optional<TOptions> ParseCommandLine(const std::vector<std::string>& args, std::string& error) {
    TOptions options;
    for (size_t i = 0; i < args.size(); ++i) {
        const TOption* option = FindOption(args[i]);
        if (option == nullptr) {
            error = "unknown option \"" + args[i] + "\"";
            return std::nullopt;
        }
        if (option->Take == nullptr) {
            options.*option->Switch = option->SwitchTo;
            continue;
        }
        // The count is clamped to the words left: a lone "--timeout" at the end gets min(1, 0) = 0
        // words, and TakeTimeout reports it.
        TWords words = TWords(args).subspan(i + 1, std::min(option->Values, args.size() - i - 1));
        if (error = option->Take(*option, words, options); !error.empty()) {
            return std::nullopt;
        }
        // Skips only the words the taker kept; the loop's ++i then moves to the next option.
        i += words.size();
    }
    if (error = ConflictOf(options); !error.empty()) {
        return std::nullopt;
    }
    return options;
}

}  // namespace qbupdate
