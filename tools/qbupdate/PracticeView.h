#pragma once

// "qbupdate --practice-status": every workstation of the practice as its
// last run left its record in the shared data folder: when it ran, when it
// last ran without a failure, each type's outcome and release, what failed,
// and which machines have not been seen for a week; before them the
// practice's record of each of its types.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "quorbel/run/PracticeRecord.h"
#include "quorbel/run/RunRecord.h"

namespace qbupdate {

// Machines whose last run lies further back than this are named as not
// seen.
inline constexpr long long kNotSeenSeconds = 7LL * 24 * 60 * 60;

// What the practice's record says of one of its types: the release in the
// shared folder and who installed it when, the version kept, the releases
// taken back, the practice's controls; one line, and as a JSON object.
std::string PracticeRecordText(const qb::TPracticeRecord& record);
nlohmann::ordered_json PracticeRecordJson(const qb::TPracticeRecord& record);

// The view at now (a published time): the practice's records of its types,
// then every machine, each flagged where it reported another release of a
// practice's type than the shared folder holds.
std::string PracticeText(const std::vector<qb::TPracticeRecord>& records,
                         const std::vector<qb::TRunRecord>& machines, const std::string& now);
std::string PracticeJson(const std::vector<qb::TPracticeRecord>& records,
                         const std::vector<qb::TRunRecord>& machines, const std::string& now);

}  // namespace qbupdate
