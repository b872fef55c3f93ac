/*
 * Sends the anonymous outcome report and judges its answer. SendOutcomeReport first drops outcomes
 * that are not reported, then builds the path with OutcomeReportUrl and fetches it into the run's
 * working folder under one fixed name. It deletes that answer again, logs the result and returns
 * it. ReportAnswered lets a caller decide from that result whether the run's further reports are
 * worth sending. OutcomeReportsOn is the separate check of the machine setting that allows reports
 * at all.
 */
#include "quorbel/run/OutcomeReport.h"

#include <algorithm>
#include <array>

#include "common/base/KmDebug.h"
#include "common/base/TextUtil.h"
#include "common/files/Dir.h"
#include "common/files/FileSystem.h"
#include "common/web/PercentCoding.h"

namespace qb {
namespace {

constexpr std::array<const char*, 4> kReportedOutcomes = {"installed", "rolled-back", "refused",
                                                          "failed"};

// The answer's name in the working folder.
constexpr const char* kAnswerName = "outcome-report";

}  // namespace

bool OutcomeReportsOn(ISettingsStore& settings) {
    // Only a value that trims to exactly "0" turns reports off: " 0 " is off, while "1" or "no"
    // leave them on.
    return km::Trim(ReadValue(settings, kReportOutcomesValue)) != "0";
}

bool IsReportedOutcome(const std::string& outcome) {
    return std::find(kReportedOutcomes.begin(), kReportedOutcomes.end(), outcome) !=
           kReportedOutcomes.end();
}

std::string OutcomeReportUrl(const std::string& serverRoot, const std::string& project,
                             const TOutcomeReport& report) {
    std::string url = serverRoot + "/report";
    // The segments go in a fixed order (project, type, date, outcome), and each one is
    // percent-encoded on its own.
    for (const std::string* segment : {&project, &report.Type, &report.Date, &report.Outcome}) {
        url += "/" + km::PercentEncoded(*segment);
    }
    // A place from 0 to 99 is rounded down to its tens: place 57 gives 57 / 10 * 10 = 50, so
    // "?wave=50". The -1 of a release without waves, or any value outside that range, adds no
    // query.
    if (report.Place >= 0 && report.Place <= 99) {
        url += "?wave=" + std::to_string(report.Place / 10 * 10);
    }
    return url;
}

std::optional<TFetchResult> SendOutcomeReport(IFetcher& fetcher, const km::TDir& dir,
                                              TFetchOptions network, const std::string& serverRoot,
                                              const std::string& project,
                                              const TOutcomeReport& report,
                                              const std::function<bool()>& shouldStop) {
    // This returns before any network use, so an outcome such as NothingNew never reaches the
    // server.
    if (!IsReportedOutcome(report.Outcome)) {
        return std::nullopt;
    }
    TFetchOptions options = std::move(network);
    options.MaxBytes = kMaxReportAnswerBytes;
    options.TimeLimit = kReportTimeLimit;
    options.StallTimeout = kReportTimeLimit;
    // A transfer that broke off would be tried again after this wait; the
    // time limit ends the report first, so the server sees one request.
    options.FirstRetryWait =
        std::chrono::duration_cast<std::chrono::milliseconds>(kReportTimeLimit * 2);
    options.UserAgent = kReportUserAgent;
    // The run's resume hook and observer are not carried over, so the report starts from nothing
    // and is not followed as a package download would be.
    options.Resume = nullptr;
    options.Observer = {};
    const std::string url = OutcomeReportUrl(serverRoot, project, report);
    const TFetchResult result = fetcher.Fetch(url, dir, kAnswerName, options, {}, shouldStop);
    // The answer is removed whatever the fetch ended with, because it is never read.
    km::Fs().UnlinkAt(dir.Fd(), kAnswerName, 0);
    km::DebugLog("outcome report " + url + ": " +
                     (result.Status == TFetchResult::TStatus::Done ? "sent" : result.Text),
                 "ConfigUpdater");
    return result;
}

bool ReportAnswered(const TFetchResult& result) {
    // A failed fetch that still got an HTTP status, such as a 404, counts as answered. Only a
    // fetch with no status at all, such as a refused connection or a timeout, does not.
    return result.Status == TFetchResult::TStatus::Done || result.HttpStatus != 0;
}

}  // namespace qb
