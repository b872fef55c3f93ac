#pragma once

// What decides one type's update on this workstation, for the run and the
// check alike. The practice's types (dev, partner) live in its shared
// folder: their release is what the practice's record says stands there
// (when the folder still matches it), and the practice's controls hold,
// defer and put them on a channel. The machine's types (patch, install)
// live on each workstation: their release is the machine's recorded date,
// and the machine's settings decide them. A machine's setting never
// half-applies to the practice's types: it is named among the ignored.

#include <optional>
#include <string>
#include <vector>

#include "common/files/Dir.h"
#include "quorbel/run/PracticeRecord.h"

namespace qb {

class ISettingsStore;

struct TTypeState {
    std::string Type;
    // The practice's type (its record decides it).
    bool Practice = false;
    // The date of what is installed ("" for none).
    std::string Recorded;
    // The practice's type: the shared folder no longer holds what its
    // record says (another hand changed it, or it went): nothing there is
    // current, and the offered release is installed afresh.
    bool FolderChanged = false;
    // Releases never installed again: taken back on this machine, or for
    // the practice.
    std::vector<std::string> TakenBack;
    // When this machine took its release back ("" where unknown or none).
    std::string TakenBackHere;
    bool Held = false;
    int DeferDays = 0;
    std::string Channel;
    // The machine's settings that name the practice's type and are not
    // applied to it ("HoldTypes", "DeferDays", "UpdateChannel").
    std::vector<std::string> Ignored;
    // The practice's record (its type only), as read.
    std::optional<TPracticeRecord> Record;

    bool IsTakenBack(const std::string& date) const;
};

// The state of type for project, with the machine's settings and the held
// configuration folder config (invalid where there is none).
TTypeState TypeStateOf(const std::string& project, ISettingsStore& settings, const km::TDir& config,
                       const std::string& type);

}  // namespace qb
