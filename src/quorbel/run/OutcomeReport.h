#pragma once

// The outcome report: after a run that installed, rolled back, refused or
// failed a type, one anonymous request tells the vendor's server how that
// release fared, as a path any web server or CDN logs:
//
//   GET <server root>/report/<project>/<type>/<date>/<outcome>?wave=<place>
//
// with the practice's place in the release's waves rounded down to a
// multiple of 10 (no query without waves). Nothing else goes with it: no id,
// no host name, a User-Agent without version. The vendor counts these lines
// in its access logs (qbpublish watch) and halts a release that fails too
// often. One try, a few seconds at most, and whatever comes back (a 404 from
// a server that does not collect them, too) changes nothing in the run.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "quorbel/model/SettingsNames.h"
#include "quorbel/model/UpdateWorld.h"

namespace km {
class TDir;
}

namespace qb {

class ISettingsStore;

// How long a report may take at most, all of it, and the most bytes of an
// answer taken (the answer is never read).
inline constexpr std::chrono::seconds kReportTimeLimit{3};
inline constexpr int64_t kMaxReportAnswerBytes = 4096;

// The User-Agent of every report: the same for every version, so that it
// tells the vendor nothing the path does not.
inline constexpr const char* kReportUserAgent = "QbOnlineUpdater";

struct TOutcomeReport {
    std::string Type;
    // The release's date, as the descriptor names it.
    std::string Date;
    // The run's outcome for the type, in the record's kebab-case words.
    std::string Outcome;
    // The practice's place in the release's waves (0 to 99); -1 for a
    // release without waves.
    int Place = -1;
};

// Whether the machine's settings let runs report.
bool OutcomeReportsOn(ISettingsStore& settings);

// Whether outcome is one that is reported: installed, rolled-back, refused
// and failed (what a run that took a release, or tried to, ends with).
bool IsReportedOutcome(const std::string& outcome);

// The report's URL below serverRoot (scheme and host, no "/" at the end),
// every path segment and the place percent-encoded.
std::string OutcomeReportUrl(const std::string& serverRoot, const std::string& project,
                             const TOutcomeReport& report);

// Sends the report once through fetcher into the run's working folder dir
// (the answer is removed again), with the run's network options (proxy,
// TLS) and this unit's own time limit, size bound and User-Agent; never a
// second try; a stop request (shouldStop) ends it at once. The fetch's result, for the debug log;
// nothing when the outcome is not one that is reported. Never throws for what the network or the
// server does.
std::optional<TFetchResult> SendOutcomeReport(IFetcher& fetcher, const km::TDir& dir,
                                              TFetchOptions network, const std::string& serverRoot,
                                              const std::string& project,
                                              const TOutcomeReport& report,
                                              const std::function<bool()>& shouldStop = {});

// Whether a report's result says the server answered at all (any HTTP
// status): where it did not, the run's other reports would only wait as
// long, and are not sent.
bool ReportAnswered(const TFetchResult& result);

}  // namespace qb
