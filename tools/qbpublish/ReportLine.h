#pragma once

// One line of a web server's access log (nginx's or Apache's combined
// format, as CDNs export it) read as a product's outcome report, if it is
// one:
//
//   1.2.3.4 - - [20/Dec/2026:08:00:00 +0000] "GET /report/quorbel/patch/20261220/failed?wave=30
//   HTTP/1.1" 404 153 "-" "QbOnlineUpdater"
//
// Anything else (other requests, other formats, garbage) is not a report.

#include <optional>
#include <string>
#include <string_view>

namespace qbpublish {

// The outcomes a report names, in the order the counts keep them.
enum class TReportOutcome { Installed, RolledBack, Refused, Failed };
inline constexpr int kReportOutcomes = 4;

// The wave a report names: its place rounded down to a multiple of 10,
// 0 to 90 as 0 to 9; kNoWave for a release without waves.
inline constexpr int kNoWave = 10;
inline constexpr int kWaveSlots = 11;

struct TReportLine {
    std::string Project;
    std::string Type;
    std::string Date;
    TReportOutcome Outcome = TReportOutcome::Installed;
    int Wave = kNoWave;
};

// The report line holds, or nothing. The path may have a prefix before
// "/report/" (a server root below a folder); its segments are
// percent-decoded; the type must be an update type, the date a
// publication stamp, the wave 0, 10, ... 90 where there is one.
std::optional<TReportLine> ParseReportLine(std::string_view line);

// The outcome's word in reports ("rolled-back").
const char* ReportOutcomeName(TReportOutcome outcome);

}  // namespace qbpublish
