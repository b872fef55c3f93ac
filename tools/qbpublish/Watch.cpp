/*
 * Reads outcome reports from access logs, keeps running counts in a state file and halts published
 * releases that fail too often. Watch locks the state file (returning Busy when another run holds
 * it), loads the last run's state, reads the published descriptor, adds the saved counts and each
 * log's new lines to a TFieldTally, judges every published entry, halts those judged to be halted,
 * builds the table and optionally writes a metrics file. The state, with counts, log positions and
 * halted names, is saved last.
 */
#include "Watch.h"

#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "DescriptorModel.h"
#include "FieldMetrics.h"
#include "FieldTally.h"
#include "StagedFile.h"
#include "WatchState.h"
#include "common/files/FileOps.h"

namespace qbpublish {
namespace {

namespace fs = std::filesystem;

std::string Percent(double share) {
    char text[32];
    // A share of 0.123 gives "12.3%".
    std::snprintf(text, sizeof text, "%.1f%%", share * 100);
    return text;
}

std::string Row(const std::string& release, const std::string& wave,
                const std::array<int64_t, kReportOutcomes>& counts, const std::string& tail) {
    char text[160];
    // The four counts follow the outcome order installed, rolled-back, refused, failed; the tail
    // is appended after the buffer, so only the columns can be cut at 159 characters.
    std::snprintf(text, sizeof text, "%-26s %-5s %9lld %11lld %7lld %7lld", release.c_str(),
                  wave.c_str(), static_cast<long long>(counts[0]),
                  static_cast<long long>(counts[1]), static_cast<long long>(counts[2]),
                  static_cast<long long>(counts[3]));
    return text + (tail.empty() ? "" : "  " + tail);
}

std::array<int64_t, kReportOutcomes> Totals(const TReleaseCounts& counts) {
    std::array<int64_t, kReportOutcomes> totals{};
    // The index cast to an outcome relies on the enum's order matching the counts' order.
    for (size_t outcome = 0; outcome < totals.size(); ++outcome) {
        totals[outcome] = counts.Of(static_cast<TReportOutcome>(outcome));
    }
    return totals;
}

std::string ProjectOf(const TWatchOptions& options) {
    if (!options.Project.empty()) {
        return options.Project;
    }
    // A trailing slash leaves an empty file name, so its parent is taken: "out/quorbel/" gives
    // "quorbel".
    fs::path dir = fs::absolute(options.OutDir).lexically_normal();
    if (!dir.has_filename()) {
        dir = dir.parent_path();
    }
    return dir.filename().string();
}

// The state file of the project: the one given, or its default.
std::string StateFileOf(const TWatchOptions& options, const std::string& project) {
    return options.StateFile.empty() ? DefaultWatchStateFile(options.OutDir, project)
                                     : options.StateFile;
}

// What the last run left in stateFile; raises EPublishError where it
// counted another project.
TWatchState LoadProjectState(const std::string& stateFile, const std::string& project) {
    TWatchState state = LoadWatchState(stateFile);
    // An empty project is a first run and is accepted.
    if (!state.Project.empty() && state.Project != project) {
        throw EPublishError("The state " + stateFile + " counts the project " + state.Project +
                            ", not " + project + ": give another --state");
    }
    return state;
}

TDescriptorModel PublishedModel(const std::string& outDir) {
    const std::optional<std::string> bytes =
        km::ReadWholeFile((fs::path(outDir) / "configinfo.xml").string());
    if (!bytes) {
        throw EPublishError("No release in " + outDir + " (configinfo.xml)");
    }
    return ReadDescriptorModel(*bytes);
}

// Counts into tally what the last run counted and what each log gained
// since; where each log now stands.
std::vector<TLogPosition> CountReports(const TWatchOptions& options, const TWatchState& state,
                                       TFieldTally& tally) {
    // The saved totals go in first, so each log need only be read from where the last run left it.
    for (const auto& [release, counts] : state.Releases) {
        tally.Add(release, counts);
    }
    std::vector<TLogPosition> positions;
    for (const std::string& log : options.Logs) {
        positions.push_back(
            ReadNewLines(log, state.Logs, [&](std::string_view line) { tally.Count(line); }));
    }
    return positions;
}

// What the watch makes of the published releases.
struct TJudgement {
    // The types to halt now.
    std::set<std::string> ToHalt;
    // The releases ("type date") halted, before or now.
    std::set<std::string> Halted;
    // Per release published, what the table says of it.
    std::map<TReleaseKey, std::string> Notes;
};

// Judges the published release of entry by its counts; what is to be said
// goes into result.
void JudgeRelease(const TWatchOptions& options, const TPackageEntry& entry,
                  const TReleaseCounts& counts, const TWatchState& state, TJudgement& judgement,
                  TWatchResult& result) {
    const TReleaseKey key{entry.Type, entry.Date};
    const std::string name = entry.Type + " " + entry.Date;
    // Halting needs enough reports, at least kMinFailures failures and a lower bound above the
    // threshold.
    const double bound = FailureLowerBound(counts.Failures(), counts.Took());
    const bool over = counts.Took() >= options.MinReports && counts.Failures() >= kMinFailures &&
                      bound > options.HaltAbove;
    std::string& note = judgement.Notes[key];
    const std::string failing = Percent(bound) + " or more of the practices that took it (" +
                                std::to_string(counts.Failures()) + " of " +
                                std::to_string(counts.Took()) + ")";
    // The order decides: a release already halted in the descriptor, then one not over, then one
    // halted before and published again under the same name, then a critical one kept running,
    // else a halt.
    if (entry.Rollout.Halted) {
        judgement.Halted.insert(name);
        note = "halted";
    } else if (!over) {
        // For example with MinReports 50, 20 reports give "too few reports"; 100 reports with the
        // bound over but fewer than kMinFailures failures give "not yet sure".
        note = counts.Took() < options.MinReports ? "too few reports"
               : bound > options.HaltAbove
                   ? "not yet sure: fewer than " + std::to_string(kMinFailures) + " failures"
                   : "ok";
    } else if (state.Halted.contains(name)) {
        note = "above the threshold; released again after a halt: not halted again";
    } else if (entry.Critical && !options.HaltCritical) {
        note = "CRITICAL, above the threshold: not halted";
        result.Attention = true;
        result.Said.push_back("warning: " + name + " is critical and fails " + failing +
                              ": not halted; halt it with --halt " + entry.Type +
                              " or let watch do it with --halt-critical");
    } else {
        judgement.ToHalt.insert(entry.Type);
        note = "HALTED now";
        result.Said.push_back("halted " + name + (entry.Critical ? " (critical)" : "") +
                              ": it fails " + failing);
    }
}

// The published releases that fail too many, judged.
TJudgement JudgeReleases(const TWatchOptions& options, const TDescriptorModel& model,
                         const TFieldTally& tally, const TWatchState& state, TWatchResult& result) {
    TJudgement judgement;
    for (const TPackageEntry& entry : model.Entries) {
        const auto found = tally.Releases().find({entry.Type, entry.Date});
        const TReleaseCounts counts =
            found != tally.Releases().end() ? found->second : TReleaseCounts();
        JudgeRelease(options, entry, counts, state, judgement, result);
    }
    return judgement;
}

// Halts the releases judged to be halted, signed, and records them.
void HaltReleases(const TWatchOptions& options, const TDescriptorModel& model,
                  TJudgement& judgement, TWatchState& state, TWatchResult& result) {
    if (judgement.ToHalt.empty()) {
        return;
    }
    // Halt is called once for all types to halt.
    Halt(options.OutDir, judgement.ToHalt, options.SignKeyPem, options.MoreSignKeyPems,
         options.ExpiresDays, options.Now);
    for (const std::string& type : judgement.ToHalt) {
        // The name "type date" is the one JudgeRelease looks up in state.Halted, so a later run
        // does not halt this release again.
        const std::string name = type + " " + model.Find(type)->Date;
        state.Halted.insert(name);
        judgement.Halted.insert(name);
        result.Halted.push_back(name);
    }
}

// The table: a line per release counted, and under a published one a line
// per wave that reported.
std::vector<std::string> TableOf(const TFieldTally& tally,
                                 const std::map<TReleaseKey, std::string>& notes) {
    std::vector<std::string> table;
    // Row with empty counts only lays out the first two columns; 32 characters is their width, 26
    // plus 1 plus 5.
    table.push_back(Row("release", "wave", {}, "").substr(0, 32) +
                    "installed rolled-back refused  failed  failing (95 % bound)");
    for (const auto& [release, counts] : tally.Releases()) {
        const auto note = notes.find(release);
        const bool published = note != notes.end();
        // The observed failure share comes first, then the lower bound; no reports give 0 instead
        // of dividing by zero.
        const std::string tail =
            Percent(counts.Took() == 0 ? 0
                                       : static_cast<double>(counts.Failures()) /
                                             static_cast<double>(counts.Took())) +
            " (" + Percent(FailureLowerBound(counts.Failures(), counts.Took())) + ")  " +
            (published ? note->second : "not published");
        table.push_back(Row(release.first + " " + release.second, "all", Totals(counts), tail));
        // Only published releases get wave rows, and only waves with any report: slot 3 shows as
        // "30", the kNoWave slot as "-".
        for (size_t wave = 0; published && wave < counts.Waves.size(); ++wave) {
            int64_t any = 0;
            for (const int64_t count : counts.Waves[wave]) {
                any += count;
            }
            if (any > 0) {
                table.push_back(Row("", wave == kNoWave ? "-" : std::to_string(wave * 10),
                                    counts.Waves[wave], ""));
            }
        }
    }
    return table;
}

}  // namespace

TWatchResult Watch(const TWatchOptions& options) {
    TWatchResult result;
    const std::string project = ProjectOf(options);
    if (project.empty()) {
        throw EPublishError("Name the project the reports name: --project NAME");
    }
    const std::string stateFile = StateFileOf(options, project);
    // The state file's folder is made first so the lock and the later save can create files in it.
    fs::create_directories(fs::absolute(stateFile).parent_path());
    const TWatchLock lock(stateFile);
    // Another run holds the lock: nothing is read, counted or saved.
    if (!lock.Held()) {
        result.Busy = true;
        return result;
    }
    TWatchState state = LoadProjectState(stateFile, project);
    const TDescriptorModel model = PublishedModel(options.OutDir);
    TFieldTally tally(project);
    const std::vector<TLogPosition> positions = CountReports(options, state, tally);
    result.Lines = tally.Lines();
    TJudgement judgement = JudgeReleases(options, model, tally, state, result);
    HaltReleases(options, model, judgement, state, result);
    result.Table = TableOf(tally, judgement.Notes);
    // Reports of releases past kMaxReleases are dropped by the tally; the count tells how many.
    if (tally.Dropped() > 0) {
        result.Said.push_back("warning: " + std::to_string(tally.Dropped()) +
                              " reports of more than " + std::to_string(kMaxReleases) +
                              " releases were not counted");
    }
    if (!options.PromFile.empty()) {
        ReplaceFile(options.PromFile, FieldMetricsText(project, tally.Releases(), judgement.Halted),
                    0644);
    }
    // Saved only after halting, so the halted names, positions and counts go out together.
    state.Project = project;
    state.Logs = positions;
    state.Releases = tally.Releases();
    SaveWatchState(stateFile, state);
    return result;
}

}  // namespace qbpublish
