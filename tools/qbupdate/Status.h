#pragma once

// The record of qbupdate's last run, for "qbupdate --status": when it ran,
// the combined result and each type's outcome, code, recorded date and
// where its package came from. One small file per project, written at the
// end of every run in qbupdate's state folder: KM_REGISTRY_DIR when set
// (sandboxes), /var/lib/kelmirath for root, else
// ${XDG_STATE_HOME:-~/.local/state}/kelmirath.

#include <optional>
#include <string>
#include <vector>

#include "quorbel/model/UpdateReport.h"
#include "quorbel/run/PracticeRecord.h"
#include "quorbel/run/ReleaseCheck.h"

namespace qbupdate {

// The status file of project.
std::string StatusFile(const std::string& project);

// Writes the report of a run that ended at time (a "published" time) to the
// status file, in one step (never half written, never through a link).
// False when it cannot be written.
bool WriteStatus(const std::string& project, const qb::TRunReport& report, const std::string& time);

// The time of the last run without a failure; "" when none is recorded.
std::string LastSuccess(const std::string& project);

// What --status shows beside the last run: the previous versions kept, and
// the machine's channel and held types ("" where none).
struct TStatusExtras {
    // The practice's records of its types (dev, partner): what the shared
    // folder holds and the practice's controls.
    std::vector<qb::TPracticeRecord> Practice;
    std::vector<qb::TKeptVersion> Kept;
    std::string Channel;
    std::string Held;
    // The administrator's deferral in days and install hours (0, "": none).
    int DeferDays = 0;
    std::string InstallHours;
};

// The last run as text ("last run 2026-12-11T02:13:05Z: result 3" and a line
// per type), followed by the extras (each only when set), or as one JSON
// object; nothing when no run is recorded.
std::optional<std::string> StatusText(const std::string& project, const TStatusExtras& extras);
std::optional<std::string> StatusJson(const std::string& project, const TStatusExtras& extras);

}  // namespace qbupdate
