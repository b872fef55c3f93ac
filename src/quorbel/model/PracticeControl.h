#pragma once

// What the practice's administrator decides about updates, in the machine's
// settings alone (a user's own settings never hold back or redirect another
// account's updates): the channel, and types held at their recorded release.

#include <set>
#include <string>

namespace qb {

class ISettingsStore;

// The machine value below the product's key: comma-separated types that
// stay at their recorded release until released ("patch,dev").
inline constexpr const char* kHoldTypesValue = "HoldTypes";

// The update types of a HoldTypes text (unknown names are ignored).
std::set<std::string> ParseHeldTypes(const std::string& text);

// The text that holds types (in the update types' order).
std::string HeldTypesText(const std::set<std::string>& types);

// The machine value that names the practice's channel ("beta"): its
// descriptor is configinfo.<channel>.xml, where the vendor publishes one.
inline constexpr const char* kUpdateChannelValue = "UpdateChannel";

// The channel the machine names: 1 to 32 small letters, digits or "-",
// starting with a letter or digit; "" for none or a name that is not one
// (with a debug log entry).
std::string UpdateChannel(ISettingsStore& settings);

// The descriptor's file name of channel.
std::string ChannelDescriptorName(const std::string& channel);

// Whether the administrator holds type at its recorded release: nothing of
// it is downloaded or installed, a waiting archive neither.
bool IsHeld(ISettingsStore& settings, const std::string& type);

}  // namespace qb
