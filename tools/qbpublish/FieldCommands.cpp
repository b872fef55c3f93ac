#include "FieldCommands.h"

#include <cstdio>
#include <exception>

#include "CommandSupport.h"
#include "ReleaseSettings.h"
#include "ReleaseStatus.h"
#include "SigningKey.h"
#include "Watch.h"

namespace qbpublish {
namespace {

// A share given as "2%" or "2" (per cent), above 0 and below 100.
std::optional<double> Share(const std::string& text) {
    std::string number = text.ends_with("%") ? text.substr(0, text.size() - 1) : text;
    if (number.empty() || number.size() > 8 ||
        number.find_first_not_of("0123456789.") != std::string::npos ||
        number.find('.') != number.rfind('.') || number.front() == '.') {
        return std::nullopt;
    }
    const double percent = std::stod(number);
    if (percent <= 0 || percent >= 100) {
        return std::nullopt;
    }
    return percent / 100;
}

}  // namespace

int StatusCommand(const std::vector<std::string>& args, const char* usage) {
    std::string dir;
    bool json = false;
    for (size_t i = 1; i < args.size(); ++i) {
        if (args[i] == "--json") {
            json = true;
        } else if (dir.empty() && !args[i].starts_with("--")) {
            dir = args[i];
        } else {
            return Fail("unexpected argument \"" + args[i] + "\"\n\n" + usage);
        }
    }
    if (dir.empty()) {
        return Fail(std::string("status needs OUT\n\n") + usage);
    }
    try {
        std::fputs((json ? ReleaseStatusJson(dir) : ReleaseStatusText(dir)).c_str(), stdout);
        return 0;
    } catch (const std::exception& e) {
        return Fail(e.what());
    }
}

int WatchCommand(const std::vector<std::string>& args, const char* usage) {
    TWatchOptions options;
    std::vector<std::string> keyFiles;
    std::string settingsFile;
    bool quiet = false;
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string& arg = args[i];
        const bool hasValue = i + 1 < args.size();
        if (arg == "--halt-critical") {
            options.HaltCritical = true;
        } else if (arg == "--quiet") {
            quiet = true;
        } else if (hasValue && arg == "--log") {
            options.Logs.push_back(args[++i]);
        } else if (hasValue && arg == "--sign-key") {
            keyFiles.push_back(args[++i]);
        } else if (hasValue && arg == "--settings") {
            settingsFile = args[++i];
        } else if (hasValue && arg == "--prom") {
            options.PromFile = args[++i];
        } else if (hasValue && arg == "--state") {
            options.StateFile = args[++i];
        } else if (hasValue && arg == "--project") {
            options.Project = args[++i];
        } else if (hasValue && arg == "--halt-above") {
            const std::optional<double> share = Share(args[++i]);
            if (!share) {
                return Fail(
                    "--halt-above takes a share above 0 and below 100 %, such as 2%, not \"" +
                    args[i] + "\"");
            }
            options.HaltAbove = *share;
        } else if (hasValue && (arg == "--min-reports" || arg == "--expires")) {
            const std::optional<int> number = PositiveNumber(args[++i]);
            const int days = arg == "--expires" ? ParseExpiresDays(args[i]) : 1;
            if (!number || days == 0) {
                return Fail(arg + " takes a positive number" +
                            (arg == "--expires" ? " of days up to 366" : "") + ", not \"" +
                            args[i] + "\"");
            }
            if (arg == "--min-reports") {
                options.MinReports = *number;
            } else {
                options.ExpiresDays = days;
            }
        } else if (options.OutDir.empty() && !arg.starts_with("--")) {
            options.OutDir = arg;
        } else {
            return Fail("unexpected argument \"" + arg + "\"\n\n" + usage);
        }
    }
    try {
        if (keyFiles.empty() && !settingsFile.empty()) {
            keyFiles = LoadReleaseSettings(settingsFile).SignKeys;
        }
        if (options.OutDir.empty() || options.Logs.empty() || keyFiles.empty()) {
            return Fail(std::string("watch needs OUT, --log and --sign-key (or --settings with "
                                    "one)\n\n") +
                        usage);
        }
        TPublishOptions keys;
        ReadSigningKeys(keyFiles, keys);
        options.SignKeyPem = keys.SignKeyPem;
        options.MoreSignKeyPems = keys.MoreSignKeyPems;
        const TWatchResult result = Watch(options);
        if (result.Busy) {
            std::fprintf(stderr, "qbpublish: another watch of %s is running; nothing done\n",
                         options.OutDir.c_str());
            return 0;
        }
        if (!quiet) {
            for (const std::string& line : result.Table) {
                std::printf("%s\n", line.c_str());
            }
        }
        for (const std::string& line : result.Said) {
            std::fprintf(line.starts_with("warning") ? stderr : stdout, "%s\n", line.c_str());
        }
        return result.Attention ? 2 : 0;
    } catch (const std::exception& e) {
        return Fail(e.what());
    }
}

}  // namespace qbpublish
