/*
 * Converts a run record to JSON and back. The writers turn the report into an ordered object and
 * write null for an empty problem, an unset timing and a check that did not run. The German text
 * goes into the kept form. ReadRunRecord parses without exceptions. It rejects oversized text,
 * anything that is not an object, a schema other than kRunRecordSchema and a missing time. It then
 * fills each field through accessors that fall back to a default when a key is missing or has the
 * wrong type. Lists and cause nesting are capped, so a large or deeply nested file stays bounded.
 */
#include "quorbel/run/RunRecord.h"

#include <algorithm>

namespace qb {
namespace {

using TJson = nlohmann::ordered_json;

// These caps apply only on reading back: at most eight type entries, and eight arguments, causes
// or warnings in each list.
constexpr size_t kMaxTypes = 8;
constexpr size_t kMaxList = 8;
// A top problem (depth 0) keeps its causes and their causes, but a problem at depth 2 keeps none
// of its own.
constexpr int kMaxCauseDepth = 2;

// Null round-trips: Object returns nullptr for a null value, and ProblemOf then yields an empty
// problem again.
TJson OrNull(const TProblem& problem, const TProblemWords& words) {
    return problem.Empty() ? TJson(nullptr) : ProblemJson(problem, words);
}

TJson TimingJson(const TReleaseTiming& timing) {
    // A due timing without a place (negative) is written as null, and on reading it leaves Timing
    // at its defaults; any other timing writes every field.
    if (timing.Due && timing.Place < 0) {
        return nullptr;
    }
    return {{"due", timing.Due},
            {"place", timing.Place},
            {"wave", timing.Percent},
            {"halted", timing.Halted},
            {"dueAt", timing.DueAt},
            {"waveEndsAt", timing.WaveEndsAt},
            {"deferDays", timing.DeferDays}};
}

TJson CheckJson(const TSelfCheck& check, const TProblemWords& words) {
    // A check that did not run and left no problem becomes null, and CheckOf reads that back as a
    // default TSelfCheck.
    if (!check.Ran && check.Problem.Empty()) {
        return nullptr;
    }
    return {
        {"ran", check.Ran}, {"passed", check.Passed}, {"problem", OrNull(check.Problem, words)}};
}

// Reading back: every value has the type it must have, or the default; a
// text is cut.
std::string Text(const TJson& json, const char* key) {
    const auto found = json.find(key);
    if (found == json.end() || !found->is_string()) {
        return {};
    }
    std::string text = found->get<std::string>();
    // The cut counts bytes, not characters.
    if (text.size() > kMaxRecordText) {
        text.resize(kMaxRecordText);
    }
    return text;
}

bool Flag(const TJson& json, const char* key) {
    const auto found = json.find(key);
    // Only a JSON boolean true counts; a string "true" or the number 1 reads as false.
    return found != json.end() && found->is_boolean() && found->get<bool>();
}

int64_t Number(const TJson& json, const char* key, int64_t otherwise = 0) {
    const auto found = json.find(key);
    // Only integer numbers are taken. A float such as 2.0 or a string yields otherwise, so a
    // missing schema reads as 0 and the record is rejected.
    return found != json.end() && found->is_number_integer() ? found->get<int64_t>() : otherwise;
}

const TJson* Object(const TJson& json, const char* key) {
    const auto found = json.find(key);
    // The returned pointer points into json and is valid only while json lives.
    return found != json.end() && found->is_object() ? &*found : nullptr;
}

const TJson* Array(const TJson& json, const char* key) {
    const auto found = json.find(key);
    return found != json.end() && found->is_array() ? &*found : nullptr;
}

TProblem ProblemOf(const TJson* json, int depth = 0) {
    if (json == nullptr) {
        return {};
    }
    const std::optional<TProblemId> id = ProblemIdNamed(Text(*json, "name"));
    // An unknown name, or None, drops the whole problem, including its arguments and causes.
    if (!id || *id == TProblemId::None) {
        return {};
    }
    TProblem problem(*id);
    if (const TJson* args = Array(*json, "args")) {
        for (const TJson& arg : *args) {
            // Arguments that are not strings are skipped and do not count toward the cap; each
            // kept one is cut to kMaxRecordText.
            if (arg.is_string() && problem.Args.size() < kMaxList) {
                std::string text = arg.get<std::string>();
                text.resize(std::min(text.size(), kMaxRecordText));
                problem.Args.push_back(std::move(text));
            }
        }
    }
    if (const TJson* causes = Array(*json, "causes"); causes != nullptr && depth < kMaxCauseDepth) {
        for (const TJson& cause : *causes) {
            if (cause.is_object() && problem.Causes.size() < kMaxList) {
                // A cause object is kept even when its own name is unknown, which leaves an empty
                // problem in Causes.
                problem.Causes.push_back(ProblemOf(&cause, depth + 1));
            }
        }
    }
    return problem;
}

std::vector<TProblem> Problems(const TJson& json, const char* key) {
    std::vector<TProblem> problems;
    if (const TJson* list = Array(json, key)) {
        for (const TJson& item : *list) {
            // Items that are not objects are skipped; items with an unknown name still take a slot
            // as empty problems.
            if (item.is_object() && problems.size() < kMaxList) {
                problems.push_back(ProblemOf(&item));
            }
        }
    }
    return problems;
}

TSelfCheck CheckOf(const TJson* json) {
    TSelfCheck check;
    if (json != nullptr) {
        check.Ran = Flag(*json, "ran");
        check.Passed = Flag(*json, "passed");
        check.Problem = ProblemOf(Object(*json, "problem"));
    }
    return check;
}

std::optional<TTypeReport> TypeOf(const TJson& json) {
    // The detail name must map to a TTypeResult, otherwise the whole entry is dropped. The outcome
    // and code that TypeJson writes are not read back.
    const std::optional<TTypeResult> result = TypeResultNamed(Text(json, "detail"));
    if (!json.is_object() || !result) {
        return std::nullopt;
    }
    TTypeReport type;
    type.Type = Text(json, "type");
    type.Result = *result;
    type.Installed = Flag(json, "installed");
    type.Date = Text(json, "date");
    type.PreviousDate = Text(json, "previousDate");
    type.Offered = Text(json, "offered");
    type.Problem = ProblemOf(Object(json, "problem"));
    type.Message = ProblemOf(Object(json, "message"));
    type.Url = Text(json, "url");
    type.Source = PackageSourceNamed(Text(json, "source")).value_or(TPackageSource::None);
    const std::string package = Text(json, "package");
    // "in-place" sets both InPlace and Delta, "delta" sets only Delta, and any other name leaves
    // both false.
    type.InPlace = package == "in-place";
    type.Delta = package == "delta" || type.InPlace;
    if (const TJson* delta = Object(json, "delta")) {
        type.DeltaBase = Text(*delta, "base");
        type.DiffDelta = Flag(*delta, "diff");
    }
    type.DeltaNotUsed = ProblemOf(Object(json, "deltaNotUsed"));
    type.SourceWarning = ProblemOf(Object(json, "sourceWarning"));
    type.Warnings = Problems(json, "warnings");
    if (const TJson* timing = Object(json, "timing")) {
        type.Timing.Due = Flag(*timing, "due");
        // Place and wave default to -1 when absent, which matches the negative place that
        // TimingJson writes as null.
        type.Timing.Place = static_cast<int>(Number(*timing, "place", -1));
        type.Timing.Percent = static_cast<int>(Number(*timing, "wave", -1));
        type.Timing.Halted = Flag(*timing, "halted");
        type.Timing.DueAt = Text(*timing, "dueAt");
        type.Timing.WaveEndsAt = Text(*timing, "waveEndsAt");
        type.Timing.DeferDays = static_cast<int>(Number(*timing, "deferDays"));
    }
    // TypeJson writes takenBack only when the result is TakenBack; otherwise it is null and both
    // fields keep their defaults.
    if (const TJson* takenBack = Object(json, "takenBack")) {
        type.TakenBackForPractice = Flag(*takenBack, "practice");
        type.TakenBackAt = Text(*takenBack, "at");
    }
    return type;
}

}  // namespace

TJson ProblemJson(const TProblem& problem, const TProblemWords& words) {
    // The name and arguments are written beside the text so a reader can render the problem again
    // in its own language. causes is written only when there are some, and ProblemOf treats that
    // the same as absent.
    TJson json{{"name", ProblemName(problem.Id)}, {"text", words(problem)}, {"args", problem.Args}};
    if (!problem.Causes.empty()) {
        TJson causes = TJson::array();
        for (const TProblem& cause : problem.Causes) {
            causes.push_back(ProblemJson(cause, words));
        }
        json["causes"] = std::move(causes);
    }
    return json;
}

TJson TypeJson(const TTypeReport& type, const TProblemWords& words) {
    TJson warnings = TJson::array();
    for (const TProblem& warning : type.Warnings) {
        warnings.push_back(ProblemJson(warning, words));
    }
    // delta is an object only when Delta is set; warnings is always an array, possibly empty.
    return {
        {"type", type.Type},
        {"outcome", OutcomeName(type.Outcome())},
        {"detail", TypeResultName(type.Result)},
        {"code", type.Code()},
        {"installed", type.Installed},
        {"date", type.Date},
        {"previousDate", type.PreviousDate},
        {"offered", type.Offered},
        {"problem", OrNull(type.Problem, words)},
        {"message", OrNull(type.Message, words)},
        {"url", type.Url},
        {"source", PackageSourceName(type.Source)},
        {"package", PackageKindName(type)},
        {"delta",
         type.Delta ? TJson{{"base", type.DeltaBase}, {"diff", type.DiffDelta}} : TJson(nullptr)},
        {"deltaNotUsed", OrNull(type.DeltaNotUsed, words)},
        {"sourceWarning", OrNull(type.SourceWarning, words)},
        {"warnings", std::move(warnings)},
        {"timing", TimingJson(type.Timing)},
        {"takenBack", type.Result == TTypeResult::TakenBack
                          ? TJson{{"practice", type.TakenBackForPractice}, {"at", type.TakenBackAt}}
                          : TJson(nullptr)}};
}

TJson RunRecordJson(const TRunRecord& record, const TProblemWords& words) {
    const TRunReport& report = record.Report;
    TJson types = TJson::array();
    for (const TTypeReport& type : report.Types) {
        types.push_back(TypeJson(type, words));
    }
    TJson warnings = TJson::array();
    for (const TProblem& warning : report.Warnings) {
        warnings.push_back(ProblemJson(warning, words));
    }
    // result and runCode are both written, but only runCode is read back.
    return {{"schema", kRunRecordSchema},
            {"time", record.Time},
            {"lastSuccess", record.LastSuccess},
            {"host", record.Host},
            {"machine", record.Machine},
            {"installDir", record.InstallDir},
            {"result", CombinedResultCode(report)},
            {"runCode", report.RunCode},
            {"checkedOnly", report.CheckedOnly},
            {"stopped", report.Stopped},
            {"timeLimitReached", report.TimeLimitReached},
            {"installerMode", report.InstallerMode},
            {"lockHolder", report.LockHolder},
            {"problem", OrNull(report.Problem, words)},
            {"warnings", std::move(warnings)},
            {"types", std::move(types)},
            {"check", CheckJson(report.Check, words)},
            {"recheck", CheckJson(report.Recheck, words)}};
}

std::string DumpJson(const TJson& json) {
    // Written with no indentation and as ASCII only; bytes that are not UTF-8 are replaced instead
    // of throwing.
    return json.dump(-1, ' ', true, TJson::error_handler_t::replace);
}

std::string WriteRunRecord(const TRunRecord& record) {
    // The kept form uses German words and ends with a newline, one record per line.
    return DumpJson(RunRecordJson(record, ProblemTextGerman)) + "\n";
}

std::optional<TRunRecord> ReadRunRecord(const std::string& text) {
    // The size is checked before parsing, so an oversized text is never parsed.
    if (text.size() > kMaxRecordBytes) {
        return std::nullopt;
    }
    // With exceptions off, bad text yields a discarded value, which the is_object test rejects.
    const TJson json = TJson::parse(text, nullptr, false);
    if (!json.is_object() || Number(json, "schema") != kRunRecordSchema) {
        return std::nullopt;
    }
    TRunRecord record;
    record.Time = Text(json, "time");
    // A record without its end time is refused as a whole.
    if (record.Time.empty()) {
        return std::nullopt;
    }
    record.LastSuccess = Text(json, "lastSuccess");
    record.Host = Text(json, "host");
    record.Machine = Text(json, "machine");
    record.InstallDir = Text(json, "installDir");
    TRunReport& report = record.Report;
    report.RunCode = static_cast<int32_t>(Number(json, "runCode"));
    report.CheckedOnly = Flag(json, "checkedOnly");
    report.Stopped = Flag(json, "stopped");
    report.TimeLimitReached = Flag(json, "timeLimitReached");
    report.InstallerMode = Flag(json, "installerMode");
    report.LockHolder = Text(json, "lockHolder");
    report.Problem = ProblemOf(Object(json, "problem"));
    report.Warnings = Problems(json, "warnings");
    if (const TJson* types = Array(json, "types")) {
        for (const TJson& item : *types) {
            // The stop counts kept types, so entries that TypeOf drops do not use up the eight.
            if (report.Types.size() >= kMaxTypes) {
                break;
            }
            if (std::optional<TTypeReport> type = TypeOf(item)) {
                report.Types.push_back(std::move(*type));
            }
        }
    }
    report.Check = CheckOf(Object(json, "check"));
    report.Recheck = CheckOf(Object(json, "recheck"));
    return record;
}

}  // namespace qb
