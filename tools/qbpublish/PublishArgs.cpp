/*
 * Parses the publish command line. Each argument is tried first as a per-type setting --NAME, then
 * as an option in kPublishOptions, and otherwise as one of the two positionals SOURCE and OUT.
 * Options for this run go into Options. Settings that may be kept between runs go into Given, each
 * with a flag saying it was given, and Merge later lays them over the kept settings. Rollout
 * starts are filled in only after every argument is read. ApplyTypes then copies per-type settings
 * into the options for types present in the source or named on the command line.
 */
#include "PublishArgs.h"

#include <algorithm>
#include <filesystem>
#include <map>

#include "CommandOption.h"
#include "PublishError.h"
#include "TypeSetting.h"
#include "common/base/TextUtil.h"
#include "quorbel/integrity/PublishedTime.h"
#include "quorbel/model/UpdateTypes.h"

namespace qbpublish {
namespace {

bool SplitTypeValue(const std::string& text, std::string& type, std::string& value) {
    // An "=" at the start is refused, so the type is never empty; the value may be. "patch=x"
    // gives patch and x, while "=x" and "x" give false.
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
    // A relative path becomes absolute against the current folder, with "." and ".." folded, so it
    // still points to the same place when read back later.
    return path.empty() ? path : std::filesystem::absolute(path).lexically_normal().string();
}

using TPublishOption = TCommandOption<TPublishArgs>;

// TYPE=DATE for one type, DATE for the types not named.
std::string TakeDate(const std::string&, const std::string& value, TPublishArgs& parsed) {
    std::string type;
    std::string date;
    // The per-type form needs a known type before the "=". Text with no "=", or with one at the
    // start, is checked as a date as a whole, and an unknown type is refused.
    const bool perType = SplitTypeValue(value, type, date);
    if ((perType && qb::FindUpdateType(type) == nullptr) ||
        !IsPublicationStamp(perType ? date : value)) {
        return "--date takes DATE or TYPE=DATE (TYPE one of dev, partner, patch, install; "
               "DATE 1 to 32 letters, digits, \"-\", \".\" or \":\"), not \"" +
               value + "\"";
    }
    (perType ? parsed.Options.TypeDates[type] : parsed.Options.Date) = perType ? date : value;
    return {};
}

std::string TakeSignKey(const std::string&, const std::string& value, TPublishArgs& parsed) {
    // An empty value adds no key but still marks the keys as given, so Merge replaces the kept
    // keys with what was given: an empty list when only "" was given.
    if (!value.empty()) {
        parsed.Given.Settings.SignKeys.push_back(Absolute(value));
    }
    parsed.Given.SignKey = true;
    return {};
}

std::string TakePublished(const std::string&, const std::string& value, TPublishArgs& parsed) {
    if (!qb::IsPublishedTime(value)) {
        return "--published takes YYYY-MM-DDTHH:MM:SSZ, not \"" + value + "\"";
    }
    parsed.Options.Published = value;
    return {};
}

std::string TakeSupersede(const std::string&, const std::string& value, TPublishArgs& parsed) {
    parsed.Options.Supersedes = value;
    return {};
}

std::string TakeBaseUrl(const std::string&, const std::string& value, TPublishArgs& parsed) {
    parsed.Given.Settings.BaseUrl = value;
    parsed.Given.BaseUrl = true;
    return {};
}

std::string TakeMirror(const std::string&, const std::string& value, TPublishArgs& parsed) {
    if (!value.empty()) {
        parsed.Given.Settings.Mirrors.push_back(value);
    }
    parsed.Given.Mirrors = true;
    return {};
}

std::string TakeExpires(const std::string&, const std::string& value, TPublishArgs& parsed) {
    parsed.Options.ExpiresDays = ParseExpiresDays(value);
    // Anything ParseExpiresDays does not return as a positive count is refused.
    if (parsed.Options.ExpiresDays <= 0) {
        return "--expires takes 1 to 366 days, not \"" + value + "\"";
    }
    return {};
}

std::string TakeHealthCheck(const std::string&, const std::string& value, TPublishArgs& parsed) {
    // The check is trimmed, and an empty one still counts as given, so it can clear a kept check.
    parsed.Given.Settings.HealthCheck = km::Trim(value);
    parsed.Given.HealthCheck = true;
    return {};
}

std::string TakeHealthTimeout(const std::string&, const std::string& value, TPublishArgs& parsed) {
    parsed.Given.Settings.HealthTimeout = ParseHealthTimeout(value);
    // A negative result means the value was refused; the flag is only set for values that were
    // taken.
    if (parsed.Given.Settings.HealthTimeout < 0) {
        return "--health-timeout takes 1 to " + std::to_string(qb::kMaxCheckSeconds) +
               " seconds (\"\" for the product's default), not \"" + value + "\"";
    }
    parsed.Given.HealthTimeout = true;
    return {};
}

std::string TakeRollout(const std::string&, const std::string& value, TPublishArgs& parsed) {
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
    // A later --rollout or --halt for the same type replaces the earlier one entirely, since the
    // rollout is reset first.
    qb::TRollout& rollout = parsed.Options.Rollouts[type];
    rollout = {};
    rollout.Present = true;
    rollout.Waves = *parsedWaves;
    return {};
}

std::string TakeRolloutStart(const std::string&, const std::string& value, TPublishArgs& parsed) {
    if (!qb::IsPublishedTime(value)) {
        return "--rollout-start takes YYYY-MM-DDTHH:MM:SSZ, not \"" + value + "\"";
    }
    parsed.RolloutStart = value;
    return {};
}

std::string TypeRefused(const std::string& name, const std::string& value) {
    return name + " takes a type: dev, partner, patch or install, not \"" + value + "\"";
}

std::string TakeHalt(const std::string& name, const std::string& value, TPublishArgs& parsed) {
    if (qb::FindUpdateType(value) == nullptr) {
        return TypeRefused(name, value);
    }
    // A halt keeps no waves; StartRollouts also leaves its start empty.
    qb::TRollout& rollout = parsed.Options.Rollouts[value];
    rollout = {};
    rollout.Present = true;
    rollout.Halted = true;
    return {};
}

std::string TakeCritical(const std::string& name, const std::string& value, TPublishArgs& parsed) {
    if (qb::FindUpdateType(value) == nullptr) {
        return TypeRefused(name, value);
    }
    parsed.Options.Critical.insert(value);
    return {};
}

std::string TakeDeltaBase(const std::string&, const std::string& value, TPublishArgs& parsed) {
    std::string date;
    std::string dir;
    // An empty value is allowed and clears the kept bases. Otherwise it needs a date before "="
    // and a directory after it.
    if (!value.empty() && (!SplitTypeValue(value, date, dir) || dir.empty())) {
        return "--delta-base takes DATE=DIR, not \"" + value + "\"";
    }
    if (!value.empty()) {
        // The base is kept as text again, with the directory made absolute; DeltaBasesOf splits it
        // later.
        parsed.Given.Settings.DeltaBases.push_back(date + "=" + Absolute(dir));
    }
    parsed.Given.DeltaBases = true;
    return {};
}

// TYPE=VALUE into the per-type setting Field.
// --NAME TYPE=VALUE of a setting of each type.
std::string TakeTypeValue(const TTypeSetting& setting, const std::string& name,
                          const std::string& value, TPublishArgs& parsed) {
    std::string type;
    std::string text;
    if (!SplitTypeValue(value, type, text) || qb::FindUpdateType(type) == nullptr) {
        return name + " takes TYPE=VALUE with a type of dev, partner, patch or install, not \"" +
               value + "\"";
    }
    // Values are stored under the setting's name and then the type, so a later value for the same
    // type replaces an earlier one.
    parsed.Given.Settings.PerType[setting.Name][type] = text;
    return {};
}

std::string TakeMarker(const std::string&, const std::string&, TPublishArgs& parsed) {
    // The marker can only be switched on; Merge never turns a kept marker off.
    parsed.Given.Marker = true;
    return {};
}

// The second field says whether the option takes the next argument as its value.
constexpr TPublishOption kPublishOptions[] = {
    {"--date", true, TakeDate},
    {"--marker", false, TakeMarker},
    {"--base-url", true, TakeBaseUrl},
    {"--mirror", true, TakeMirror},
    {"--delta-base", true, TakeDeltaBase},
    {"--sign-key", true, TakeSignKey},
    {"--expires", true, TakeExpires},
    {"--published", true, TakePublished},
    {"--supersede", true, TakeSupersede},
    {"--rollout", true, TakeRollout},
    {"--rollout-start", true, TakeRolloutStart},
    {"--halt", true, TakeHalt},
    {"--critical", true, TakeCritical},
    {"--health-check", true, TakeHealthCheck},
    {"--health-timeout", true, TakeHealthTimeout},
    {"--try-check", false, TakeSwitch<TPublishArgs, &TPublishArgs::TryCheck>},
    {"--settings", true, TakeAssigned<TPublishArgs, &TPublishArgs::SettingsFile>},
    {"--help", false, TakeSwitch<TPublishArgs, &TPublishArgs::Help>},
    {"-h", false, TakeSwitch<TPublishArgs, &TPublishArgs::Help>},
};

// Every rollout given, but halts, starts at --rollout-start (now without).
void StartRollouts(TPublishArgs& parsed) {
    // One start serves every rollout: --rollout-start, or else the current time read for each
    // rollout. Halted rollouts keep an empty start.
    for (auto& [type, rollout] : parsed.Options.Rollouts) {
        if (!rollout.Halted) {
            rollout.Start =
                parsed.RolloutStart.empty() ? CurrentPublishedTime() : parsed.RolloutStart;
        }
    }
}

}  // namespace

std::optional<TPublishArgs> ParsePublishArgs(const std::vector<std::string>& args,
                                             std::string& error) {
    TPublishArgs parsed;
    std::vector<std::string> positional;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        const TPublishOption* option = FindCommandOption(kPublishOptions, arg);
        // A per-type setting name is tried before the options table.
        const TTypeSetting* setting =
            arg.starts_with("--") ? FindTypeSetting(std::string_view(arg).substr(2)) : nullptr;
        if (setting != nullptr) {
            if (i + 1 >= args.size()) {
                error = arg + " needs a value";
                return std::nullopt;
            }
            if (error = TakeTypeValue(*setting, arg, args[++i], parsed); !error.empty()) {
                return std::nullopt;
            }
            continue;
        }
        if (option == nullptr) {
            // A third positional, or any unknown "--" argument, is refused. An argument with a
            // single dash that is not "-h" counts as a positional.
            if (arg.starts_with("--") || positional.size() == 2) {
                error = "unexpected argument \"" + arg + "\"";
                return std::nullopt;
            }
            positional.push_back(arg);
            continue;
        }
        if (option->TakesValue && i + 1 >= args.size()) {
            error = arg + " needs a value";
            return std::nullopt;
        }
        // Advancing i here makes the value argument get consumed, so it is never read as an option
        // or a positional.
        const std::string value = option->TakesValue ? args[++i] : std::string();
        if (error = option->Take(arg, value, parsed); !error.empty()) {
            return std::nullopt;
        }
        // Help returns at once, so later arguments are not checked and SOURCE and OUT are not
        // required.
        if (parsed.Help) {
            return parsed;
        }
    }
    if (positional.size() != 2) {
        error = "SOURCE and OUT are needed";
        return std::nullopt;
    }
    parsed.Options.SourceDir = positional[0];
    parsed.Options.OutDir = positional[1];
    // Rollouts start only after every argument is read, so --rollout-start applies wherever it
    // stands on the line.
    StartRollouts(parsed);
    return parsed;
}

// Per-type values are laid over the kept ones one by one. Every other field is replaced whole, and
// only when its flag is set: kept mirrors {a, b} with --mirror c give {c}, and --mirror "" gives
// {}.
TReleaseSettings Merge(TReleaseSettings kept, const TGiven& given) {
    for (const auto& [name, values] : given.Settings.PerType) {
        for (const auto& [type, value] : values) {
            kept.PerType[name][type] = value;
        }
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
        // Kept settings can come from a settings file, so each base is checked again here and a
        // malformed one stops the run.
        if (!SplitTypeValue(base, date, dir) || dir.empty()) {
            throw EPublishError("A delta base is DATE=DIR, not \"" + base + "\"");
        }
        bases.push_back({date, dir});
    }
    return bases;
}

void ApplyTypes(const TReleaseSettings& settings, const TGiven& given, const std::string& sourceDir,
                TPublishOptions& options) {
    // True when any per-type setting on the command line names the type.
    const auto givenHere = [&given](const std::string& type) {
        return std::ranges::any_of(given.Settings.PerType, [&](const auto& values) {
            return values.second.contains(type);
        });
    };
    for (const TTypeSetting& setting : kTypeSettings) {
        const auto values = settings.PerType.find(setting.Name);
        if (values == settings.PerType.end()) {
            continue;
        }
        for (const auto& [type, value] : values->second) {
            // A value is applied only when the type's folder exists in the source or the type was
            // named on the command line. An empty value leaves the option untouched, though
            // Types[type] is only created when a value is applied.
            const bool present = std::filesystem::is_directory(sourceDir + "/" + type);
            if ((present || givenHere(type)) && !value.empty()) {
                options.Types[type].*setting.Option = value;
            }
        }
    }
}

}  // namespace qbpublish
