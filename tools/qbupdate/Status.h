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
#include "quorbel/run/RunRecord.h"

namespace qbupdate {

// The status file of project.
std::string StatusFile(const std::string& project);

// The record of qbupdate's last run, as the status file keeps it (the
// practice's status files keep the same form); nothing when none is.
std::optional<qb::TRunRecord> ReadStatus(const std::string& project);

// Writes the record of a run to the status file, in one step (never half
// written, never through a link). False when it cannot be written.
bool WriteStatus(const std::string& project, const qb::TRunRecord& record);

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
    // What the machine's settings hold that is not used, said on every run
    // (install hours that are no hours).
    std::vector<qb::TProblem> Warnings;
};

// The last run as text ("last run 2026-12-11T02:13:05Z: result 3" and a line
// per type, as the run said them), followed by the extras (each only when
// set), or as one JSON object (the record's, with the extras); nothing when
// no run is recorded.
std::optional<std::string> StatusText(const std::string& project, const TStatusExtras& extras);
std::optional<std::string> StatusJson(const std::string& project, const TStatusExtras& extras);

}  // namespace qbupdate
