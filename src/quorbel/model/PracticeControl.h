#pragma once

// What the practice's administrator decides about updates, in the machine's
// settings alone (a user's own settings never hold back another account's
// updates): types held at their recorded release.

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

// Whether the administrator holds type at its recorded release: nothing of
// it is downloaded or installed, a waiting archive neither.
bool IsHeld(ISettingsStore& settings, const std::string& type);

}  // namespace qb
