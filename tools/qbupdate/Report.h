#pragma once

// What qbupdate prints: text for people, JSON for scripts, in one language
// (the catalogue's: German under de, English otherwise). Texts from the
// engine are translated here, where they are shown, and everything that came
// from a server is escaped so that it cannot steer a terminal.
//
// Each type's outcome takes one shape for the run's output and for the
// record --status shows (TTypeLine), so that both say the same things in
// the same fields.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "FollowUpRun.h"
#include "quorbel/model/UpdateReport.h"
#include "quorbel/run/MediaExport.h"
#include "quorbel/run/UpdateCheck.h"

namespace qbupdate {

// What is said of one type's outcome.
struct TTypeLine {
    std::string Type;
    std::string Outcome;  // OutcomeName: "installed", "current", ...
    int32_t Code = 0;
    bool Installed = false;
    std::string Date;     // recorded after the run
    std::string Problem;  // ProblemName of the cause: "download-failed", ...
    std::string Text;     // the cause in words
    std::string Url;
    std::string Source;        // PackageSourceName: "server", "cache", ...
    std::string Package;       // "full", "delta" or "none"
    std::string DeltaNotUsed;  // why a delta that applied was not used
    std::string Warning;       // what went wrong though the type went on
    // A release not yet due for this practice ("not yet"): its date and when.
    std::string Offered;
    qb::TReleaseTiming Timing;
};

// When a release not yet due will be, in words ("wave at 10 % until …, this
// practice at 37 %").
std::string TimingText(const qb::TReleaseTiming& timing);

// The timing's fields for a JSON object (",\"place\":37,..."), "" without.
std::string TimingJson(const qb::TReleaseTiming& timing);

TTypeLine LineOf(const qb::TTypeReport& report);

// One type's outcome in a line ("dev: installed 20240611").
std::string OutcomeLine(const TTypeLine& line);
// The same as a JSON object.
std::string TypeJson(const TTypeLine& line);

// What a combined result says, in words ("install: nothing new; patch:
// download failed"), naming every other type that failed too.
std::string ResultMeaning(const qb::TRunReport& report);

// The line of the product's check ("self-check: passed"), or of the check of
// the version a rollback put back.
std::string CheckLine(const qb::TSelfCheck& check, bool afterRollback);

// The follow-up program's lines ("started: ..." and how it ended) and the
// result line ("result: 3 (installed: ...)").
std::string FollowUpText(const TFollowUpResult& followUp);
std::string ResultLine(const qb::TRunReport& report);
// The run's closing lines (follow-up program, result) after the type lines.
std::string RunTail(const qb::TRunReport& report, const std::optional<TFollowUpResult>& followUp);
std::string RunJson(const qb::TRunReport& report, const std::optional<TFollowUpResult>& followUp);
std::string CheckText(const qb::TUpdateCheck& check);
std::string CheckJson(const qb::TUpdateCheck& check);
// The outcome of --export DIR.
std::string ExportText(const qb::TExportReport& report, const std::string& dir);
std::string ExportJson(const qb::TExportReport& report, const std::string& dir);

// text as a JSON string, quotes included; bytes that are not UTF-8 are
// written as U+FFFD, invisible format characters escaped.
std::string JsonString(const std::string& text);

// text for a terminal or a log (km::PrintableText).
std::string Printable(const std::string& text);

}  // namespace qbupdate
