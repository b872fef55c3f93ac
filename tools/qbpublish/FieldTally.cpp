/*
 * Counts report lines from access logs. Each line goes through ParseReportLine, and a report of
 * the tally's project adds one to the grid of its release (wave slot × outcome). The number of
 * distinct releases is capped. TReleaseCounts adds its grid up into the counts that
 * FailureLowerBound turns into a one-sided Wilson lower bound.
 */
#include "FieldTally.h"

#include <cmath>

namespace qbpublish {
namespace {

// The standard normal quantile of 0.95 (one-sided 95 %).
constexpr double kZ = 1.6448536269514722;

}  // namespace

// Adds one outcome's column over every wave slot, including the slot of reports without a wave.
int64_t TReleaseCounts::Of(TReportOutcome outcome) const {
    int64_t sum = 0;
    for (const auto& wave : Waves) {
        sum += wave[static_cast<size_t>(outcome)];
    }
    return sum;
}

int64_t TReleaseCounts::Took() const {
    // Only Installed and the three failure outcomes count as taking the release; no other outcome
    // adds to it.
    return Of(TReportOutcome::Installed) + Failures();
}

int64_t TReleaseCounts::Failures() const {
    return Of(TReportOutcome::RolledBack) + Of(TReportOutcome::Refused) +
           Of(TReportOutcome::Failed);
}

void TFieldTally::Count(std::string_view line) {
    // Every line is counted here, even ones that do not parse or belong to another project.
    ++fLines;
    const std::optional<TReportLine> report = ParseReportLine(line);
    if (!report || report->Project != fProject) {
        return;
    }
    TReleaseKey key{report->Type, report->Date};
    auto found = fReleases.find(key);
    if (found == fReleases.end()) {
        // The cap only stops new release keys; releases already in the map go on counting after it
        // is reached.
        if (fReleases.size() >= kMaxReleases) {
            ++fDropped;
            return;
        }
        found = fReleases.emplace(std::move(key), TReleaseCounts()).first;
    }
    ++found->second.Waves[static_cast<size_t>(report->Wave)][static_cast<size_t>(report->Outcome)];
    ++fReports;
}

void TFieldTally::Add(const TReleaseKey& release, const TReleaseCounts& counts) {
    // operator[] creates the release when missing, and kMaxReleases does not apply to it, so
    // restored counts always get in.
    TReleaseCounts& mine = fReleases[release];
    for (size_t wave = 0; wave < mine.Waves.size(); ++wave) {
        for (size_t outcome = 0; outcome < mine.Waves[wave].size(); ++outcome) {
            mine.Waves[wave][outcome] += counts.Waves[wave][outcome];
        }
    }
}

// Worked example with 1 failure in 10: p = 0.1 and z² ≈ 2.706, so centre ≈ 0.2353 and spread ≈
// 0.2065. That gives (0.2353 − 0.2065) / 1.2706 ≈ 0.023, well below the observed 0.1.
double FailureLowerBound(int64_t failures, int64_t total) {
    if (total <= 0) {
        return 0;
    }
    const double n = static_cast<double>(total);
    const double p = static_cast<double>(failures) / n;
    const double z2 = kZ * kZ;
    const double centre = p + z2 / (2 * n);
    const double spread = kZ * std::sqrt(p * (1 - p) / n + z2 / (4 * n * n));
    // With no failures the centre and the spread are equal, so rounding can leave a tiny negative;
    // the max clamps it to 0.
    return std::max(0.0, (centre - spread) / (1 + z2 / n));
}

}  // namespace qbpublish
