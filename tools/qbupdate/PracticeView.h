#pragma once

// "qbupdate --practice-status": every workstation of the practice as its
// last run left it in the shared data folder: when it ran, when it last ran
// without a failure, each type's release, what failed, and which machines
// have not been seen for a week.

#include <string>
#include <vector>

#include "quorbel/run/PracticeStatus.h"

namespace qbupdate {

// Machines whose last run lies further back than this are named as not
// seen.
inline constexpr long long kNotSeenSeconds = 7LL * 24 * 60 * 60;

// The view at now (a published time).
std::string PracticeText(const std::vector<qb::TMachineStatus>& machines, const std::string& now);
std::string PracticeJson(const std::vector<qb::TMachineStatus>& machines, const std::string& now);

}  // namespace qbupdate
