#include "PublishArgs.h"

#include <algorithm>
#include <filesystem>
#include <iterator>

#include "PublishError.h"
#include "common/base/TextUtil.h"
#include "quorbel/integrity/PublishedTime.h"
#include "quorbel/model/UpdateTypes.h"

namespace qbpublish {
namespace {

bool SplitTypeValue(const std::string& text, std::string& type, std::string& value) {
    const size_t eq = text.find('=');
    if (eq == std::string::npos || eq == 0) {
        return false;
    }
    type = text.substr(0, eq);
    value = text.substr(eq + 1);
    return true;
}

// path made absolute against the current folder ("" stays "").
std::string Absolute(const std::string& path) {
    return path.empty() ? path : std::filesystem::absolute(path).lexically_normal().string();
}

// The options that take a value.
constexpr const char* kWithValue[] = {
    "--date",          "--password",     "--torun",          "--runparams", "--sign-key",
    "--published",     "--supersede",    "--base-url",       "--mirror",    "--settings",
    "--delta-base",    "--health-check", "--health-timeout", "--expires",   "--rollout",
    "--rollout-start", "--halt",         "--critical"};

bool TakesValue(const std::string& arg) {
    return std::find_if(std::begin(kWithValue), std::end(kWithValue),
                        [&arg](const char* name) { return arg == name; }) != std::end(kWithValue);
}

// Takes the value of the option arg into parsed; "" or what is wrong.
std::string TakeValue(const std::string& arg, const std::string& value, TPublishArgs& parsed) {
    TPublishOptions& options = parsed.Options;
    TGiven& given = parsed.Given;
    if (arg == "--date") {
        // TYPE=DATE for one type, DATE for the types not named.
        std::string type;
        std::string date;
        const bool perType = SplitTypeValue(value, type, date);
        if ((perType && qb::FindUpdateType(type) == nullptr) ||
            !IsPublicationStamp(perType ? date : value)) {
            return "--date takes DATE or TYPE=DATE (TYPE one of dev, partner, patch, install; "
                   "DATE 1 to 32 letters, digits, \"-\", \".\" or \":\"), not \"" +
                   value + "\"";
        }
        (perType ? options.TypeDates[type] : options.Date) = perType ? date : value;
    } else if (arg == "--sign-key") {
        if (!value.empty()) {
            given.Settings.SignKeys.push_back(Absolute(value));
        }
        given.SignKey = true;
    } else if (arg == "--published") {
        if (!qb::IsPublishedTime(value)) {
            return "--published takes YYYY-MM-DDTHH:MM:SSZ, not \"" + value + "\"";
        }
        options.Published = value;
    } else if (arg == "--supersede") {
        options.Supersedes = value;
    } else if (arg == "--base-url") {
        given.Settings.BaseUrl = value;
        given.BaseUrl = true;
    } else if (arg == "--mirror") {
        if (!value.empty()) {
            given.Settings.Mirrors.push_back(value);
        }
        given.Mirrors = true;
    } else if (arg == "--expires") {
        options.ExpiresDays = ParseExpiresDays(value);
        if (options.ExpiresDays <= 0) {
            return "--expires takes 1 to 366 days, not \"" + value + "\"";
        }
    } else if (arg == "--health-check") {
        given.Settings.HealthCheck = km::Trim(value);
        given.HealthCheck = true;
    } else if (arg == "--health-timeout") {
        given.Settings.HealthTimeout = ParseHealthTimeout(value);
        if (given.Settings.HealthTimeout < 0) {
            return "--health-timeout takes 1 to " + std::to_string(qb::kMaxCheckSeconds) +
                   " seconds (\"\" for the product's default), not \"" + value + "\"";
        }
        given.HealthTimeout = true;
    } else if (arg == "--rollout") {
        std::string type;
        std::string waves;
        const bool split = SplitTypeValue(value, type, waves);
        const std::optional<std::vector<qb::TWave>> parsedWaves =
            split ? qb::ParseWaves(waves) : std::nullopt;
        if (!split || qb::FindUpdateType(type) == nullptr || !parsedWaves || parsedWaves->empty()) {
            return "--rollout takes TYPE=WAVES, the waves as PERCENT@OFFSET,... (cumulative; "
                   "offsets in m, h or d after the start, e.g. 1@1h,10@1d,100@6d), not \"" +
                   value + "\"";
        }
        qb::TRollout& rollout = options.Rollouts[type];
        rollout = {};
        rollout.Present = true;
        rollout.Waves = *parsedWaves;
    } else if (arg == "--rollout-start") {
        if (!qb::IsPublishedTime(value)) {
            return "--rollout-start takes YYYY-MM-DDTHH:MM:SSZ, not \"" + value + "\"";
        }
        parsed.RolloutStart = value;
    } else if (arg == "--halt" || arg == "--critical") {
        if (qb::FindUpdateType(value) == nullptr) {
            return arg + " takes a type: dev, partner, patch or install, not \"" + value + "\"";
        }
        if (arg == "--critical") {
            options.Critical.insert(value);
        } else {
            qb::TRollout& rollout = options.Rollouts[value];
            rollout = {};
            rollout.Present = true;
            rollout.Halted = true;
        }
    } else if (arg == "--settings") {
        parsed.SettingsFile = value;
    } else if (arg == "--delta-base") {
        std::string date;
        std::string dir;
        if (!value.empty() && (!SplitTypeValue(value, date, dir) || dir.empty())) {
            return "--delta-base takes DATE=DIR, not \"" + value + "\"";
        }
        if (!value.empty()) {
            given.Settings.DeltaBases.push_back(date + "=" + Absolute(dir));
        }
        given.DeltaBases = true;
    } else {
        std::string type;
        std::string text;
        if (!SplitTypeValue(value, type, text) || qb::FindUpdateType(type) == nullptr) {
            return arg + " takes TYPE=VALUE with a type of dev, partner, patch or install, not \"" +
                   value + "\"";
        }
        (arg == "--password" ? given.Settings.Password
         : arg == "--torun"  ? given.Settings.ToRun
                             : given.Settings.RunParams)[type] = text;
    }
    return {};
}

}  // namespace

std::optional<TPublishArgs> ParsePublishArgs(const std::vector<std::string>& args,
                                             std::string& error) {
    TPublishArgs parsed;
    std::vector<std::string> positional;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--help" || arg == "-h") {
            parsed.Help = true;
            return parsed;
        }
        if (arg == "--marker") {
            parsed.Given.Marker = true;
        } else if (arg == "--try-check") {
            parsed.TryCheck = true;
        } else if (TakesValue(arg)) {
            if (i + 1 >= args.size()) {
                error = arg + " needs a value";
                return std::nullopt;
            }
            if (error = TakeValue(arg, args[++i], parsed); !error.empty()) {
                return std::nullopt;
            }
        } else if (arg.starts_with("--") || positional.size() == 2) {
            error = "unexpected argument \"" + arg + "\"";
            return std::nullopt;
        } else {
            positional.push_back(arg);
        }
    }
    if (positional.size() != 2) {
        error = "SOURCE and OUT are needed";
        return std::nullopt;
    }
    parsed.Options.SourceDir = positional[0];
    parsed.Options.OutDir = positional[1];
    for (auto& [type, rollout] : parsed.Options.Rollouts) {
        if (!rollout.Halted) {
            rollout.Start =
                parsed.RolloutStart.empty() ? CurrentPublishedTime() : parsed.RolloutStart;
        }
    }
    return parsed;
}

TReleaseSettings Merge(TReleaseSettings kept, const TGiven& given) {
    for (const auto& [type, value] : given.Settings.ToRun) {
        kept.ToRun[type] = value;
    }
    for (const auto& [type, value] : given.Settings.RunParams) {
        kept.RunParams[type] = value;
    }
    for (const auto& [type, value] : given.Settings.Password) {
        kept.Password[type] = value;
    }
    if (given.BaseUrl) {
        kept.BaseUrl = given.Settings.BaseUrl;
    }
    if (given.Mirrors) {
        kept.Mirrors = given.Settings.Mirrors;
    }
    if (given.Marker) {
        kept.Marker = true;
    }
    if (given.SignKey) {
        kept.SignKeys = given.Settings.SignKeys;
    }
    if (given.DeltaBases) {
        kept.DeltaBases = given.Settings.DeltaBases;
    }
    if (given.HealthCheck) {
        kept.HealthCheck = given.Settings.HealthCheck;
    }
    if (given.HealthTimeout) {
        kept.HealthTimeout = given.Settings.HealthTimeout;
    }
    return kept;
}

std::vector<TPublishOptions::TDeltaBase> DeltaBasesOf(const TReleaseSettings& settings) {
    std::vector<TPublishOptions::TDeltaBase> bases;
    for (const std::string& base : settings.DeltaBases) {
        std::string date;
        std::string dir;
        if (!SplitTypeValue(base, date, dir) || dir.empty()) {
            throw EPublishError("A delta base is DATE=DIR, not \"" + base + "\"");
        }
        bases.push_back({date, dir});
    }
    return bases;
}

void ApplyTypes(const TReleaseSettings& settings, const TGiven& given, const std::string& sourceDir,
                TPublishOptions& options) {
    const auto apply = [&](const std::map<std::string, std::string>& values, auto field) {
        for (const auto& [type, value] : values) {
            const bool present = std::filesystem::is_directory(sourceDir + "/" + type);
            const bool givenHere = given.Settings.ToRun.contains(type) ||
                                   given.Settings.RunParams.contains(type) ||
                                   given.Settings.Password.contains(type);
            if ((present || givenHere) && !value.empty()) {
                options.Types[type].*field = value;
            }
        }
    };
    apply(settings.ToRun, &TTypeOptions::ToRun);
    apply(settings.RunParams, &TTypeOptions::RunParams);
    apply(settings.Password, &TTypeOptions::Password);
}

}  // namespace qbpublish
