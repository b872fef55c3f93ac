/*
 * Turns the tally's counts into Prometheus text with three metric families: reports per wave and
 * outcome, the failure-rate lower bound, and whether the release is halted. The families are built
 * as three strings side by side and joined at the end, so each family's HELP and TYPE lines come
 * first and its samples stay together. Releases come out in the map's order, by type and then
 * date.
 */
#include "FieldMetrics.h"

#include <cstdio>

namespace qbpublish {
namespace {

// A label value as the text format takes it.
std::string Escaped(const std::string& value) {
    // Backslash and double quote get a backslash before them, and a newline becomes the two
    // characters \n: a"b gives a\"b.
    std::string text;
    for (const char c : value) {
        if (c == '\\' || c == '"') {
            text += '\\';
            text += c;
        } else if (c == '\n') {
            text += "\\n";
        } else {
            text += c;
        }
    }
    return text;
}

std::string WaveLabel(size_t wave) {
    // A wave slot is shown as ten times its index, so slot 3 is labelled "30"; kNoWave gets the
    // label "none".
    return wave == kNoWave ? "none" : std::to_string(wave * 10);
}

}  // namespace

std::string FieldMetricsText(const std::string& project,
                             const std::map<TReleaseKey, TReleaseCounts>& releases,
                             const std::set<std::string>& halted) {
    std::string reports =
        "# HELP qbpublish_field_reports_total Outcome reports of a release counted in the access "
        "logs, per wave (the practices' places, rounded down to tens) and outcome.\n"
        "# TYPE qbpublish_field_reports_total counter\n";
    std::string bounds =
        "# HELP qbpublish_field_failure_bound The lower end of the one-sided 95 % confidence "
        "interval of a release's failure rate (rolled back, refused or failed among the practices "
        "that took it).\n"
        "# TYPE qbpublish_field_failure_bound gauge\n";
    std::string halts =
        "# HELP qbpublish_field_halted Whether the release is halted in the project folder.\n"
        "# TYPE qbpublish_field_halted gauge\n";
    // Every release gets the same label set, so its three families of samples line up.
    for (const auto& [release, counts] : releases) {
        const std::string labels = "project=\"" + Escaped(project) + "\",type=\"" +
                                   Escaped(release.first) + "\",date=\"" + Escaped(release.second) +
                                   "\"";
        for (size_t wave = 0; wave < counts.Waves.size(); ++wave) {
            for (size_t outcome = 0; outcome < counts.Waves[wave].size(); ++outcome) {
                const int64_t count = counts.Waves[wave][outcome];
                // A zero count writes no sample at all, so that series is absent rather than
                // showing 0.
                if (count == 0) {
                    continue;
                }
                reports += "qbpublish_field_reports_total{" + labels + ",wave=\"" +
                           WaveLabel(wave) + "\",outcome=\"" +
                           ReportOutcomeName(static_cast<TReportOutcome>(outcome)) + "\"} " +
                           std::to_string(count) + "\n";
            }
        }
        // The bound comes from Wilson's formula, which never goes above the observed rate. With
        // six decimals it needs only a few characters of the 32.
        char bound[32];
        std::snprintf(bound, sizeof bound, "%.6f",
                      FailureLowerBound(counts.Failures(), counts.Took()));
        bounds += "qbpublish_field_failure_bound{" + labels + "} " + bound + "\n";
        halts += "qbpublish_field_halted{" + labels + "} " +
                 (halted.contains(release.first + " " + release.second) ? "1" : "0") + "\n";
    }
    return reports + bounds + halts;
}

}  // namespace qbpublish
