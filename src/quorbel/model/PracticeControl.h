#pragma once

// What the practice's administrator decides about updates, in the machine's
// settings alone (a user's own settings never hold back or redirect another
// account's updates): the channel, and types held at their recorded release.

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "quorbel/model/Problem.h"
#include "quorbel/model/SettingsNames.h"

namespace qb {

class ISettingsStore;

// The update types of a HoldTypes text (unknown names are ignored).
std::set<std::string> ParseHeldTypes(const std::string& text);

// The text that holds types (in the update types' order).
std::string HeldTypesText(const std::set<std::string>& types);

// Whether channel is a channel's name: 1 to 32 small letters, digits or
// "-", starting with a letter or digit.
bool IsChannelName(const std::string& channel);

// The channel the machine names: 1 to 32 small letters, digits or "-",
// starting with a letter or digit; "" for none or a name that is not one
// (with a debug log entry).
std::string UpdateChannel(ISettingsStore& settings);

// The descriptor's file name of channel.
std::string ChannelDescriptorName(const std::string& channel);

// Whether the administrator holds type at its recorded release: nothing of
// it is downloaded or installed, a waiting archive neither.
bool IsHeld(ISettingsStore& settings, const std::string& type);

// The deferral in days (0 when none or not a number from 0 to 365, the
// latter with a debug log entry), and whether it applies to a critical
// release.
int DeferDays(ISettingsStore& settings);
bool DeferCritical(ISettingsStore& settings);

// The hours of InstallHours: unattended runs install only then and only
// check outside.
struct TInstallHours {
    int From = 0;  // 0 to 23
    int To = 0;    // 0 to 24; below From: through midnight
};

// The hours of a text "H-H", nothing for anything else.
std::optional<TInstallHours> ParseInstallHours(const std::string& text);

// Whether an unattended run may install at local time now: always without
// (valid) install hours.
bool InInstallHours(ISettingsStore& settings, std::chrono::system_clock::time_point now);

// The machine's values above that are set but cannot be used (install
// hours that are no hours, a deferral that is no number of days, a channel
// that is no name): each a problem {setting, value}, which every run and
// --status say.
std::vector<TProblem> MachineSettingWarnings(ISettingsStore& settings);

// The account CheckUser names where it names none.
inline constexpr const char* kDefaultCheckUser = "nobody";

// The account CheckUser names (trimmed), kDefaultCheckUser without one.
std::string CheckUser(ISettingsStore& settings);

}  // namespace qb
