/*
 * Parses the command lines of the status and watch commands and runs them. Each option table pairs
 * a flag with a boolean and a handler that fills an argument struct, returning "" or an error
 * message. StatusCommand prints the release status of OUT as text or JSON. WatchCommand first
 * reads its words and, when no key file was given, takes the keys from the settings file. It then
 * checks that the required values are present, loads the signing keys into the watch options and
 * runs Watch. Said prints the result and turns it into the exit code: 0, 1 on failure, or 2 when
 * attention is needed.
 */
#include "FieldCommands.h"

#include <charconv>
#include <cstdio>
#include <exception>
#include <optional>
#include <string_view>

#include "CommandOption.h"
#include "CommandSupport.h"
#include "ReleaseSettings.h"
#include "ReleaseStatus.h"
#include "SigningKey.h"
#include "Watch.h"

namespace qbpublish {
namespace {

// A share given as "2%" or "2" (per cent), above 0 and below 100: digits
// with at most one point among them, read without a locale.
std::optional<double> Share(const std::string& text) {
    // Drops one trailing '%': "2%" becomes "2". "2%%" leaves "2%", which the character check below
    // refuses.
    const std::string_view number =
        std::string_view(text).substr(0, text.size() - (text.ends_with("%") ? 1 : 0));
    // Refuses empty input, more than eight characters, anything but digits and points, more than
    // one point ("1.2.3") and a leading point (".5").
    if (number.empty() || number.size() > 8 ||
        number.find_first_not_of("0123456789.") != std::string_view::npos ||
        number.find('.') != number.rfind('.') || number.front() == '.') {
        return std::nullopt;
    }
    double percent = 0;
    const char* end = number.data() + number.size();
    // The fixed format reads plain decimal notation without a locale, so no exponent is accepted.
    const auto [stop, error] =
        std::from_chars(number.data(), end, percent, std::chars_format::fixed);
    // Both bounds are exclusive: "0" and "100" are refused, and stop != end catches anything left
    // unread.
    if (error != std::errc() || stop != end || percent <= 0 || percent >= 100) {
        return std::nullopt;
    }
    // Returns a fraction: "2.5%" gives 0.025.
    return percent / 100;
}

// What a status command line gives.
struct TStatusArgs {
    // The positional OUT word.
    std::string Dir;
    bool Json = false;
};

// The only status option, a switch.
constexpr TCommandOption<TStatusArgs> kStatusOptions[] = {
    {"--json", false, TakeSwitch<TStatusArgs, &TStatusArgs::Json>},
};

// What a watch's command line gives.
struct TWatchArgs {
    TWatchOptions Options;
    // Filled by --sign-key; when it stays empty, the keys come from the settings file.
    std::vector<std::string> KeyFiles;
    std::string SettingsFile;
    bool Quiet = false;
};

using TWatchOption = TCommandOption<TWatchArgs>;

// Each handler ignores its first argument and returns "" on success.
std::string TakeHaltCritical(const std::string&, const std::string&, TWatchArgs& given) {
    given.Options.HaltCritical = true;
    return {};
}

std::string TakeLog(const std::string&, const std::string& value, TWatchArgs& given) {
    // Appends, so a repeated --log gives several logs; the other value options keep the last value
    // given.
    given.Options.Logs.push_back(value);
    return {};
}

std::string TakeProm(const std::string&, const std::string& value, TWatchArgs& given) {
    given.Options.PromFile = value;
    return {};
}

std::string TakeState(const std::string&, const std::string& value, TWatchArgs& given) {
    given.Options.StateFile = value;
    return {};
}

std::string TakeProject(const std::string&, const std::string& value, TWatchArgs& given) {
    given.Options.Project = value;
    return {};
}

std::string TakeHaltAbove(const std::string&, const std::string& value, TWatchArgs& given) {
    const std::optional<double> share = Share(value);
    if (!share) {
        return "--halt-above takes a share above 0 and below 100 %, such as 2%, not \"" + value +
               "\"";
    }
    given.Options.HaltAbove = *share;
    return {};
}

std::string TakeMinReports(const std::string&, const std::string& value, TWatchArgs& given) {
    // Accepts 1 to 9999, with at most four characters.
    const std::optional<int> number = PositiveNumber(value);
    if (!number) {
        return "--min-reports takes a positive number, not \"" + value + "\"";
    }
    given.Options.MinReports = *number;
    return {};
}

std::string TakeExpires(const std::string&, const std::string& value, TWatchArgs& given) {
    // Accepted only when the value also passes PositiveNumber and ParseExpiresDays gives a nonzero
    // result.
    const int days = ParseExpiresDays(value);
    if (!PositiveNumber(value) || days == 0) {
        return "--expires takes a positive number of days up to 366, not \"" + value + "\"";
    }
    given.Options.ExpiresDays = days;
    return {};
}

// The boolean is false exactly for --halt-critical and --quiet, whose handlers ignore the value.
constexpr TWatchOption kWatchOptions[] = {
    {"--log", true, TakeLog},
    {"--sign-key", true, TakeAppended<TWatchArgs, &TWatchArgs::KeyFiles>},
    {"--settings", true, TakeAssigned<TWatchArgs, &TWatchArgs::SettingsFile>},
    {"--halt-above", true, TakeHaltAbove},
    {"--min-reports", true, TakeMinReports},
    {"--halt-critical", false, TakeHaltCritical},
    {"--expires", true, TakeExpires},
    {"--prom", true, TakeProm},
    {"--state", true, TakeState},
    {"--project", true, TakeProject},
    {"--quiet", false, TakeSwitch<TWatchArgs, &TWatchArgs::Quiet>},
};

// What a watch did, as its command says it; the exit code.
int Said(const TWatchResult& result, const TWatchArgs& given) {
    // Another watch holding OUT is reported on standard error, yet returns 0 so the run does not
    // count as failed.
    if (result.Busy) {
        std::fprintf(stderr, "qbpublish: another watch of %s is running; nothing done\n",
                     given.Options.OutDir.c_str());
        return 0;
    }
    // --quiet hides only the table; the lines in result.Said are always printed.
    if (!given.Quiet) {
        for (const std::string& line : result.Table) {
            std::printf("%s\n", line.c_str());
        }
    }
    for (const std::string& line : result.Said) {
        // Lines beginning with "warning" go to standard error, all others to standard output.
        std::fprintf(line.starts_with("warning") ? stderr : stdout, "%s\n", line.c_str());
    }
    // 2 marks attention, keeping it apart from the 1 that Fail returns.
    return result.Attention ? 2 : 0;
}

}  // namespace

int StatusCommand(const std::vector<std::string>& args, const char* usage) {
    TStatusArgs given;
    if (const std::string wrong = ReadCommandWords(args, kStatusOptions, given, given.Dir, usage);
        !wrong.empty()) {
        return Fail(wrong);
    }
    // OUT is required; the message carries the usage text.
    if (given.Dir.empty()) {
        return Fail(std::string("status needs OUT\n\n") + usage);
    }
    // Any exception from reading the status becomes exit code 1 through Fail.
    try {
        std::fputs(
            (given.Json ? ReleaseStatusJson(given.Dir) : ReleaseStatusText(given.Dir)).c_str(),
            stdout);
        return 0;
    } catch (const std::exception& e) {
        return Fail(e.what());
    }
}

int WatchCommand(const std::vector<std::string>& args, const char* usage) {
    TWatchArgs given;
    if (const std::string wrong =
            ReadCommandWords(args, kWatchOptions, given, given.Options.OutDir, usage);
        !wrong.empty()) {
        return Fail(wrong);
    }
    try {
        // Settings keys are used only when no --sign-key was given: with --sign-key a.pem and
        // --settings, only a.pem is used.
        if (given.KeyFiles.empty() && !given.SettingsFile.empty()) {
            given.KeyFiles = LoadReleaseSettings(given.SettingsFile).SignKeys;
        }
        // Checked after the settings are loaded, so a settings file that lists keys satisfies the
        // --sign-key requirement.
        if (given.Options.OutDir.empty() || given.Options.Logs.empty() || given.KeyFiles.empty()) {
            return Fail(std::string("watch needs OUT, --log and --sign-key (or --settings with "
                                    "one)\n\n") +
                        usage);
        }
        // TPublishOptions serves only to receive the keys that ReadSigningKeys reads.
        TPublishOptions keys;
        ReadSigningKeys(given.KeyFiles, keys);
        given.Options.SignKeyPem = keys.SignKeyPem;
        given.Options.MoreSignKeyPems = keys.MoreSignKeyPems;
        return Said(Watch(given.Options), given);
    } catch (const std::exception& e) {
        return Fail(e.what());
    }
}

}  // namespace qbpublish
