#pragma once

// What the field reported of a project's releases: per release (type and
// date) and wave, how many reports of each outcome the access logs held.

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "ReportLine.h"

namespace qbpublish {

struct TReleaseCounts {
    // Per wave slot (ReportLine.h), per outcome.
    std::array<std::array<int64_t, kReportOutcomes>, kWaveSlots> Waves{};

    // Over every wave.
    int64_t Of(TReportOutcome outcome) const;
    // The reports of practices that took the release: every outcome.
    int64_t Took() const;
    // Those whose release failed them: rolled back, refused or failed.
    int64_t Failures() const;
};

// A release: its type and its date.
using TReleaseKey = std::pair<std::string, std::string>;

// A log full of made-up releases must not make the tally grow without
// end: beyond this many, reports of new releases are dropped (and counted).
inline constexpr size_t kMaxReleases = 4096;

class TFieldTally {
  public:
    explicit TFieldTally(std::string project) : fProject(std::move(project)) {}

    // Counts line when it is a report of this project.
    void Count(std::string_view line);
    // Adds counts to those of release (from what an earlier run counted).
    void Add(const TReleaseKey& release, const TReleaseCounts& counts);

    const std::string& Project() const { return fProject; }
    const std::map<TReleaseKey, TReleaseCounts>& Releases() const { return fReleases; }
    // Lines read; report lines of this project counted; report lines
    // dropped (too many releases).
    int64_t Lines() const { return fLines; }
    int64_t Reports() const { return fReports; }
    int64_t Dropped() const { return fDropped; }

  private:
    std::string fProject;
    std::map<TReleaseKey, TReleaseCounts> fReleases;
    int64_t fLines = 0;
    int64_t fReports = 0;
    int64_t fDropped = 0;
};

// The lower end of the one-sided 95 % confidence interval (Wilson score) of
// a failure rate of failures in total: the rate the failures show at least,
// so that the first few reports never decide alone. 0 for no reports.
double FailureLowerBound(int64_t failures, int64_t total);

}  // namespace qbpublish
