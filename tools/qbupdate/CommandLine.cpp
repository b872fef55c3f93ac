#include "CommandLine.h"

#include <cstdlib>

namespace qbupdate {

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

std::optional<TOptions> ParseCommandLine(const std::vector<std::string>& args, std::string& error) {
    TOptions options;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--check") {
            options.Check = true;
        } else if (arg == "--json") {
            options.Json = true;
        } else if (arg == "--no-follow-up") {
            options.FollowUp = false;
        } else if (arg == "--help" || arg == "-h") {
            options.Help = true;
        } else if (arg == "--version") {
            options.Version = true;
        } else if (arg == "--status") {
            options.Status = true;
        } else if (arg == "--practice-status") {
            options.PracticeStatus = true;
        } else if (arg == "--metrics") {
            if (i + 1 >= args.size() || args[i + 1].empty() || args[i + 1].front() != '/') {
                error = "--metrics needs an absolute file name";
                return std::nullopt;
            }
            options.MetricsFile = args[++i];
        } else if (arg == "--debug") {
            options.Debug = true;
        } else if (arg == "--max-age") {
            const std::string value = i + 1 < args.size() ? args[++i] : std::string();
            char* end = nullptr;
            const long days = std::strtol(value.c_str(), &end, 10);
            if (value.empty() || *end != 0 || days < 1 || days > 3650) {
                error = "--max-age takes 1 to 3650 days, not \"" + value + "\"";
                return std::nullopt;
            }
            options.MaxAgeDays = static_cast<int>(days);
        } else if (arg == "--allow-unsigned-media") {
            options.AllowUnsignedMedia = true;
        } else if (arg == "--hold" || arg == "--unhold") {
            const std::string type = i + 1 < args.size() ? args[i + 1] : std::string();
            if (type == "dev" || type == "partner") {
                // The practice's shared folder holds them: a machine's hold
                // would half-apply.
                error = type + " is the practice's: use --practice " + arg.substr(2) + " " + type;
                return std::nullopt;
            }
            if (type != "patch" && type != "install") {
                error = arg + " takes patch or install (dev and partner: --practice)";
                return std::nullopt;
            }
            (arg == "--hold" ? options.Hold : options.Unhold) = args[++i];
        } else if (arg == "--practice") {
            const std::string action = i + 1 < args.size() ? args[i + 1] : std::string();
            const bool withValue = action == "defer" || action == "channel";
            if (action != "hold" && action != "unhold" && !withValue) {
                error =
                    "--practice takes hold TYPE, unhold TYPE, defer DAYS TYPE or channel NAME "
                    "TYPE";
                return std::nullopt;
            }
            const size_t needed = withValue ? 3 : 2;
            if (i + needed >= args.size()) {
                error = "--practice " + action + " needs " + (withValue ? "a value and " : "") +
                        "a type (dev or partner)";
                return std::nullopt;
            }
            options.PracticeAction = action;
            options.PracticeValue = withValue ? args[i + 2] : std::string();
            options.PracticeType = args[i + needed];
            i += needed;
            if (options.PracticeType != "dev" && options.PracticeType != "partner") {
                error = "--practice decides dev and partner (the practice's shared folder); " +
                        options.PracticeType +
                        " is each machine's: --hold, DeferDays, UpdateChannel";
                return std::nullopt;
            }
            char* end = nullptr;
            const long days = std::strtol(options.PracticeValue.c_str(), &end, 10);
            if (action == "defer" &&
                (options.PracticeValue.empty() || *end != 0 || days < 0 || days > 365)) {
                error =
                    "--practice defer takes 0 to 365 days, not \"" + options.PracticeValue + "\"";
                return std::nullopt;
            }
        } else if (arg == "--allow") {
            if (i + 2 >= args.size() || args[i + 2].empty()) {
                error = "--allow needs a type and the date of the release taken back";
                return std::nullopt;
            }
            options.AllowType = args[i + 1];
            options.AllowDate = args[i + 2];
            i += 2;
            if (options.AllowType != "dev" && options.AllowType != "partner" &&
                options.AllowType != "patch") {
                error = "--allow takes dev, partner or patch";
                return std::nullopt;
            }
        } else if (arg == "--rollback") {
            const std::string type = i + 1 < args.size() ? args[i + 1] : std::string();
            if (type != "all" && type != "dev" && type != "partner" && type != "patch") {
                error =
                    "--rollback takes dev, partner, patch or all (an install package is "
                    "never kept)";
                return std::nullopt;
            }
            options.Rollback = args[++i];
        } else if (arg == "--export" || arg == "--from") {
            if (i + 1 >= args.size() || args[i + 1].empty()) {
                error = arg + " needs a folder";
                return std::nullopt;
            }
            (arg == "--export" ? options.ExportDir : options.MediaDir) = args[++i];
        } else if (arg == "--timeout") {
            if (i + 1 >= args.size()) {
                error = "--timeout needs a number of seconds";
                return std::nullopt;
            }
            const std::string& value = args[++i];
            char* end = nullptr;
            const long long seconds = std::strtoll(value.c_str(), &end, 10);
            if (value.empty() || *end != 0 || seconds <= 0) {
                error = "--timeout takes a positive number of seconds, not \"" + value + "\"";
                return std::nullopt;
            }
            options.Timeout = std::chrono::seconds(seconds);
        } else {
            error = "unknown option \"" + arg + "\"";
            return std::nullopt;
        }
    }
    const int modes = int(options.Status) + int(options.PracticeStatus) + int(options.Check) +
                      int(!options.ExportDir.empty()) + int(!options.MediaDir.empty()) +
                      int(!options.Rollback.empty()) + int(!options.Hold.empty()) +
                      int(!options.Unhold.empty()) + int(!options.PracticeAction.empty()) +
                      int(!options.AllowType.empty());
    if (modes > 1) {
        error =
            "--status, --practice-status, --check, --export, --from, --rollback, --hold, "
            "--unhold, --practice and --allow exclude each other";
        return std::nullopt;
    }
    if (!options.MetricsFile.empty() && (modes > 0 && options.MediaDir.empty())) {
        error = "--metrics goes with a run";
        return std::nullopt;
    }
    if (options.MaxAgeDays > 0 && options.MediaDir.empty()) {
        error = "--max-age goes with --from";
        return std::nullopt;
    }
    if (options.AllowUnsignedMedia && options.MediaDir.empty()) {
        error = "--allow-unsigned-media goes with --from";
        return std::nullopt;
    }
    return options;
}

}  // namespace qbupdate
