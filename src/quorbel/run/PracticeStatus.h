#pragma once

// Every workstation of a practice at a glance, without a server: each run
// leaves its record (RunRecord.h) as one small file per machine in the
// practice's shared configuration folder ("~qbstatus/<machine>.status"), and
// any workstation reads them all. The folder is shared with the product's users: the files
// are written by handle, never through a link, staged and renamed into
// place, every field escaped and bounded; a reader trusts nothing in them
// but shows it, escaped again, and skips what it cannot read.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/files/Dir.h"
#include "quorbel/model/UpdateReport.h"
#include "quorbel/run/RunRecord.h"

namespace qb {

inline constexpr const char* kPracticeStatusFolder = "~qbstatus";

// The longest field a file of the status folder keeps.
inline constexpr size_t kMaxStatusField = 300;

// One field of a file in the status folder, one line, bounded: whatever a
// server or a product user sent is escaped (a tab too) and cut.
std::string StatusField(const std::string& text);

// This machine's identity: its host name and machine id (the host name's
// digest where the machine has no id).
std::string ThisHostName();
std::string ThisMachineId();

// The record of a run of this machine's installation installDir that ended
// at now. Its last success is now for a run without a failure, else the
// one in previous.
TRunRecord RecordOfRun(const TRunReport& report, const std::string& installDir,
                       const std::string& now, const TRunRecord* previous);

// Writes text as the file name of the held status folder, whole or not at
// all, readable by every product user; with replaceExisting false, EEXIST
// where one stands. 0 or an errno value.
int WriteStatusFolderFile(const km::TDir& folder, const std::string& name, const std::string& text,
                          bool replaceExisting);

// Writes the file of this machine's installation installDir after a run
// into the held configuration folder config ("<machine id>-<digest of the
// installation folder>.status"; the status folder made, fitted to the
// product's set-up, when missing). False when it could not be written (the
// debug log says why); the run's outcome does not depend on it.
bool WritePracticeStatus(const km::TDir& config, const std::string& installDir,
                         const TRunReport& report, const std::string& now);

// Every workstation's last record in the held configuration folder config,
// ordered by host name.
std::vector<TRunRecord> ReadPracticeStatus(const km::TDir& config);

}  // namespace qb
