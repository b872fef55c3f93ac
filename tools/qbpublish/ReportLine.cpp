/*
 * Recognises update reports in a web server's combined-format access log: a GET whose path holds
 * "/report/<project>/<type>/<date>/<outcome>", optionally followed by "?wave=N". ParseReportLine
 * narrows the line step by step with GetTarget, WaveOf and Segment, and returns nothing for a line
 * that fails any check, so a caller can feed it every log line.
 */
#include "ReportLine.h"

#include <array>

#include "Publisher.h"
#include "common/base/NumberText.h"
#include "common/web/PercentCoding.h"
#include "quorbel/model/UpdateTypes.h"

namespace qbpublish {
namespace {

// The index of each name is the TReportOutcome value it stands for: ReportOutcomeName reads by
// that index and ParseReportLine casts the found index back, so the order must match the enum.
constexpr std::array<const char*, kReportOutcomes> kOutcomeNames = {"installed", "rolled-back",
                                                                    "refused", "failed"};

constexpr std::string_view kReportPath = "/report/";

// The request target of a combined-format line's GET: between the first
// quote's "GET " and the blank before the protocol.
std::optional<std::string_view> GetTarget(std::string_view line) {
    const size_t quote = line.find('"');
    if (quote == std::string_view::npos) {
        return std::nullopt;
    }
    std::string_view request = line.substr(quote + 1);
    const size_t end = request.find('"');
    // From "\"GET /x/report/... HTTP/1.1\" 200" the request is cut to what lies between "GET " and
    // the closing quote, then split at its first blank, after which "HTTP/" must follow.
    if (end == std::string_view::npos || !request.starts_with("GET ")) {
        return std::nullopt;
    }
    request = request.substr(4, end - 4);
    const size_t blank = request.find(' ');
    if (blank == std::string_view::npos || !request.substr(blank + 1).starts_with("HTTP/")) {
        return std::nullopt;
    }
    return request.substr(0, blank);
}

std::optional<std::string> Segment(std::string_view text) {
    // An empty path segment is refused before decoding.
    if (text.empty()) {
        return std::nullopt;
    }
    return km::PercentDecoded(std::string(text));
}

// The wave slot of a report's query: "wave=" and the place rounded down to
// a multiple of 10, written as the product writes it (no leading zero).
std::optional<int> WaveOf(std::string_view query) {
    if (query.empty()) {
        return kNoWave;
    }
    if (!query.starts_with("wave=")) {
        return std::nullopt;
    }
    const std::string_view value = query.substr(5);
    // "wave=30" gives 3 and "wave=0" gives 0; "wave=35", "wave=030", "wave=100" and any other
    // query parameter are refused.
    const std::optional<int> place = km::ParseDigitsIn(value, 0, 90);
    if (!place || *place % 10 != 0 || (value.size() > 1 && value.front() == '0')) {
        return std::nullopt;
    }
    return *place / 10;
}

}  // namespace

const char* ReportOutcomeName(TReportOutcome outcome) {
    return kOutcomeNames[static_cast<size_t>(outcome)];
}

std::optional<TReportLine> ParseReportLine(std::string_view line) {
    // Most lines of a busy server's log are no reports: one search decides.
    const size_t at = line.find(kReportPath);
    if (at == std::string_view::npos) {
        return std::nullopt;
    }
    const std::optional<std::string_view> target = GetTarget(line);
    if (!target) {
        return std::nullopt;
    }
    const size_t start = target->find(kReportPath);
    // The second search requires "/report/" in the path itself: a "?" before it means it appeared
    // only in the query.
    if (start == std::string_view::npos ||
        target->substr(0, start).find('?') != std::string_view::npos) {
        return std::nullopt;
    }
    std::string_view rest = target->substr(start + kReportPath.size());
    const size_t question = rest.find('?');
    const std::optional<int> wave =
        WaveOf(question == std::string_view::npos ? std::string_view() : rest.substr(question + 1));
    if (!wave) {
        return std::nullopt;
    }
    rest = rest.substr(0, question);
    std::array<std::string_view, 4> parts;
    for (size_t i = 0; i < parts.size(); ++i) {
        const size_t slash = rest.find('/');
        // There must be exactly four segments: the first three end in a slash and the last does
        // not. "p/dev/20261210/installed" passes, while three segments or a fifth are refused.
        if ((slash == std::string_view::npos) != (i + 1 == parts.size())) {
            return std::nullopt;
        }
        parts[i] = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    }
    TReportLine report;
    report.Wave = *wave;
    size_t outcome = 0;
    while (outcome < kOutcomeNames.size() && parts[3] != kOutcomeNames[outcome]) {
        ++outcome;
    }
    if (outcome == kOutcomeNames.size()) {
        return std::nullopt;
    }
    report.Outcome = static_cast<TReportOutcome>(outcome);
    std::optional<std::string> project = Segment(parts[0]);
    std::optional<std::string> type = Segment(parts[1]);
    std::optional<std::string> date = Segment(parts[2]);
    // After decoding, the type must be a known update type and the date a valid publication stamp.
    if (!project || !type || !date || qb::FindUpdateType(*type) == nullptr ||
        !IsPublicationStamp(*date)) {
        return std::nullopt;
    }
    report.Project = std::move(*project);
    report.Type = std::move(*type);
    report.Date = std::move(*date);
    return report;
}

}  // namespace qbpublish
