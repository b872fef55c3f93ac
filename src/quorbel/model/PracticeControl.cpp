/*
 * Reads the administrator's update controls from a settings store: held types, channel, check
 * user, deferral and install hours. An unusable channel, deferral or install-hours value falls
 * back to the answer without that control (no channel, no deferral, any hour) and logs a debug
 * warning. MachineSettingWarnings turns those same unusable values into problems to report. The
 * parsers stand apart from the readers, so that both use one rule of what is valid.
 */
#include "quorbel/model/PracticeControl.h"

#include <ctime>
#include <vector>

#include "common/base/KmDebug.h"
#include "common/base/NumberText.h"
#include "common/base/TextUtil.h"
#include "quorbel/model/UpdateTypes.h"
#include "quorbel/model/UpdateWorld.h"

namespace qb {

std::set<std::string> ParseHeldTypes(const std::string& text) {
    std::set<std::string> types;
    // Each part is trimmed before the lookup, so spaces around commas do no harm; a name
    // FindUpdateType does not find is dropped without a warning.
    for (const std::string& part : km::SplitText(text, ',')) {
        const std::string name = km::Trim(part);
        if (FindUpdateType(name) != nullptr) {
            types.insert(name);
        }
    }
    return types;
}

std::string HeldTypesText(const std::set<std::string>& types) {
    std::string text;
    // Walking kUpdateTypes rather than the set gives the table's order and leaves out any name
    // that is no type, so the text parses back to the same known types.
    for (const TUpdateType& type : kUpdateTypes) {
        if (types.contains(type.Name)) {
            text += (text.empty() ? "" : ",") + std::string(type.Name);
        }
    }
    return text;
}

bool IsChannelName(const std::string& channel) {
    // Only lowercase ASCII letters, digits and "-" pass: "beta-2" is a name, while "Beta", "-beta"
    // and any 33-character text are not.
    return !channel.empty() && channel.size() <= 32 && channel.front() != '-' &&
           channel.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-") == std::string::npos;
}

std::string UpdateChannel(ISettingsStore& settings) {
    const std::string channel = km::Trim(ReadValue(settings, kUpdateChannelValue));
    if (channel.empty()) {
        // An empty value means no channel and is no fault, so it returns before the name check and
        // logs nothing.
        return channel;
    }
    if (!IsChannelName(channel)) {
        km::DebugWarning("the channel \"" + km::PrintableText(channel) +
                             "\" is not 1 to 32 small letters, digits or \"-\"; not used",
                         "PracticeControl");
        return {};
    }
    return channel;
}

std::string ChannelDescriptorName(const std::string& channel) {
    return "configinfo." + channel + ".xml";
}

std::string CheckUser(ISettingsStore& settings) {
    const std::string name = km::Trim(ReadValue(settings, kCheckUserValue));
    return name.empty() ? kDefaultCheckUser : name;
}

bool IsHeld(ISettingsStore& settings, const std::string& type) {
    // The list is parsed afresh on every call; a type counts as held only when it is named
    // exactly, in its own case, and is a known type.
    return ParseHeldTypes(ReadValue(settings, kHoldTypesValue)).contains(type);
}

namespace {

// A number the machine holds as text or as a number, nothing when it is
// neither.
std::optional<int> SmallNumber(const std::string& value) {
    const std::string text = km::Trim(value);
    // Text longer than four characters gives nothing before ParseDigits sees it: "12345" is
    // refused outright.
    return text.size() > 4 ? std::nullopt : km::ParseDigits<int>(text);
}

}  // namespace

int DeferDays(ISettingsStore& settings) {
    const std::string text = ReadValue(settings, kDeferDaysValue);
    // An unset or blank value means no deferral and no fault; only a value that is set and is no
    // number from 0 to 365 logs a warning.
    if (km::Trim(text).empty()) {
        return 0;
    }
    const std::optional<int> days = SmallNumber(text);
    if (!days || *days > 365) {
        km::DebugWarning(
            "DeferDays \"" + km::PrintableText(text) + "\" is not 0 to 365 days; not used",
            "PracticeControl");
        return 0;
    }
    return *days;
}

bool DeferCritical(ISettingsStore& settings) {
    // An unset, blank or non-numeric value gives nothing, and nothing compares unequal to 0, so it
    // counts as true; only a value that reads 0 gives false.
    return SmallNumber(ReadValue(settings, kDeferCriticalValue)) != 0;
}

std::optional<TInstallHours> ParseInstallHours(const std::string& text) {
    // Splitting on '-' has to give exactly two parts: "22-6" is accepted, while "22" and "22-6-7"
    // are refused.
    const std::vector<std::string> parts = km::SplitText(km::Trim(text), '-');
    if (parts.size() != 2) {
        return std::nullopt;
    }
    const std::optional<int> from = SmallNumber(parts[0]);
    const std::optional<int> to = SmallNumber(parts[1]);
    // Equal ends are refused: with From equal to To, the wrap-around test in InInstallHours would
    // admit every hour.
    if (!from || !to || *from > 23 || *to > 24 || *from == *to) {
        return std::nullopt;
    }
    return TInstallHours{*from, *to};
}

bool InInstallHours(ISettingsStore& settings, std::chrono::system_clock::time_point now) {
    const std::string text = ReadValue(settings, kInstallHoursValue);
    if (km::Trim(text).empty()) {
        return true;
    }
    const std::optional<TInstallHours> hours = ParseInstallHours(text);
    if (!hours) {
        km::DebugWarning("InstallHours \"" + km::PrintableText(text) +
                             "\" is not FROM-TO in whole hours; not used",
                         "PracticeControl");
        return true;
    }
    // The hour is taken in the machine's local time zone, not in UTC.
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    std::tm local{};
    localtime_r(&seconds, &local);
    const int hour = local.tm_hour;
    // When From is below To, the window lies within one day: 8-17 admits 8:00 to 16:59, and 20-24
    // runs to midnight. Otherwise the window wraps past midnight: 22-6 admits 22:00 to 5:59.
    return hours->From < hours->To ? hour >= hours->From && hour < hours->To
                                   : hour >= hours->From || hour < hours->To;
}

std::vector<TProblem> MachineSettingWarnings(ISettingsStore& settings) {
    std::vector<TProblem> warnings;
    // A value is reported only when it is set: blank text is never a warning, whatever usable
    // says.
    const auto unusable = [&](const TSettingValue& value, bool usable) {
        const std::string text = km::Trim(ReadValue(settings, value));
        if (!text.empty() && !usable) {
            warnings.push_back({TProblemId::SettingNotUsed, {value.Name, km::PrintableText(text)}});
        }
    };
    const std::string hours = ReadValue(settings, kInstallHoursValue);
    unusable(kInstallHoursValue, ParseInstallHours(hours).has_value());
    // Each check repeats its reader's rule but not the reader's debug warning, and a deferral
    // above 365 counts as unusable here just as it does in DeferDays.
    const std::optional<int> days = SmallNumber(ReadValue(settings, kDeferDaysValue));
    unusable(kDeferDaysValue, days && *days <= 365);
    unusable(kUpdateChannelValue,
             IsChannelName(km::Trim(ReadValue(settings, kUpdateChannelValue))));
    return warnings;
}

}  // namespace qb
