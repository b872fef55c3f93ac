#pragma once

// What qbupdate prints, as projections of the run's one record
// (quorbel/run/RunRecord.h): text for people, JSON for scripts, in one
// language (the catalogue's: German under de, English otherwise). Texts from
// the engine are translated here, where they are shown, and everything that
// came from a server is escaped so that it cannot steer a terminal.
//
// A run, a run that only checked, --check, --status and the practice's
// status all say a type's outcome with the same line and the same JSON
// object.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "FollowUpRun.h"
#include "quorbel/model/UpdateReport.h"
#include "quorbel/run/MediaExport.h"
#include "quorbel/run/RunRecord.h"

namespace qbupdate {

// A problem in the reader's language.
std::string Words(const qb::TProblem& problem);

// One type's outcome in a line ("dev: installed 20240611 (delta from
// 20261201)"), with a line per warning after it.
std::string OutcomeLine(const qb::TTypeReport& type);

// When a release not yet due will be, in words ("wave at 10 % until …,
// due …, this practice at 37 %"). Where the line already says "deferred",
// a deferral is said by its days alone.
std::string TimingText(const qb::TReleaseTiming& timing, bool deferralSaid = false);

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

// The run's record as one JSON object in the reader's language, with the
// meaning of its result, the types that failed and, when it ran, the
// follow-up program: a run's, a run that only checked, --check.
nlohmann::ordered_json RunJson(const qb::TRunRecord& record,
                               const std::optional<TFollowUpResult>& followUp);

// What --check prints: the type lines of the record (what a run would do),
// or why there is no descriptor.
std::string CheckText(const qb::TRunReport& report);

// The outcome of --export DIR.
std::string ExportText(const qb::TExportReport& report, const std::string& dir);
std::string ExportJson(const qb::TExportReport& report, const std::string& dir);

// A JSON object as one line for standard output.
std::string JsonLine(const nlohmann::ordered_json& json);

// text for a terminal or a log (km::PrintableText).
std::string Printable(const std::string& text);

}  // namespace qbupdate
