#pragma once

// The outcome of a run for node_exporter's textfile collector: a Prometheus
// text file, replaced in one step (the collector never reads half a file),
// in a folder only root and the running account may change.
//
//   qbupdate_type_date_info{type="patch",date="20261210"} 1
//   qbupdate_type_date{type="patch"} 20261210        (where the date is a number)
//   qbupdate_type_code{type="patch"} 0
//   qbupdate_type_outcome{type="patch",outcome="installed"} 1   (a series per
//       outcome, 1 for the one the type had, 0 for the others)
//   qbupdate_type_failed{type="patch"} 0
//   qbupdate_checked_only 0                          (the run only checked)
//   qbupdate_last_run_timestamp_seconds 1765591985
//   qbupdate_last_success_timestamp_seconds 1765591985
//   qbupdate_result 3

#include <string>

#include "quorbel/run/RunRecord.h"

namespace qbupdate {

// The file's text of a run's record (its time the last run, its last
// success).
std::string MetricsText(const qb::TRunRecord& record);

// The folder the package makes for the metrics, root's alone (mode 0755),
// which node_exporter's textfile collector is pointed at: Debian's own
// textfile folder lies below /var/lib/prometheus, which belongs to the
// exporter's account, and no folder another account may change is written.
inline constexpr const char* kMetricsFolder = "/var/lib/qbupdate/metrics";

// Writes MetricsText to file; false, with why set, when it cannot. Where the
// folder cannot be used, why also says, in the user's language, which
// folder to use and how to point the collector at it.
bool WriteMetrics(const std::string& file, const std::string& text, std::string& why);

}  // namespace qbupdate
