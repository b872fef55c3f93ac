#pragma once

// The one record of a run, as every output shows it and as it is kept: the
// run's report (model/UpdateReport.h) with when and where it ran. qbupdate's
// lines, --json, --check, --status, the practice's status files,
// --practice-status, the metrics and the journal are each a projection of
// it; JSON is its one written form (nlohmann), for scripts and for the files
// that keep it (this machine's status and each workstation's in the
// practice's shared folder), read back by one reader.
//
// Problems keep their id and arguments beside their text, so that a record
// kept in German is shown again in the reader's language. A record read from
// a folder others may write is bounded (its size, its types, each text) and
// trusted for nothing but showing it, escaped.

#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "quorbel/model/Problem.h"
#include "quorbel/model/UpdateReport.h"

namespace qb {

// The version of the record's written form; a reader takes its own and
// older versions it knows.
inline constexpr int kRunRecordSchema = 2;

struct TRunRecord {
    // When the run ended and when a run last ended without a failure
    // (published times; "" never).
    std::string Time;
    std::string LastSuccess;
    // Where it ran: the host's name, its machine id and the product's
    // installation folder there.
    std::string Host;
    std::string Machine;
    std::string InstallDir;
    TRunReport Report;
};

// How a problem is put into words for the written form: the reader's
// language for what is shown (ProblemText), German for what is kept
// (ProblemTextGerman, the catalogue's key).
using TProblemWords = std::function<std::string(const TProblem&)>;

// The written form of one type, of a problem, and of the whole record.
nlohmann::ordered_json TypeJson(const TTypeReport& type, const TProblemWords& words);
nlohmann::ordered_json ProblemJson(const TProblem& problem, const TProblemWords& words);
nlohmann::ordered_json RunRecordJson(const TRunRecord& record, const TProblemWords& words);

// The record's text as kept (German words, one line), and the record of a
// text: nothing for one that is no record (or too large, or of an unknown
// schema). Texts are cut to kMaxRecordText.
std::string WriteRunRecord(const TRunRecord& record);
std::optional<TRunRecord> ReadRunRecord(const std::string& text);

// JSON text for a terminal, a pipe or a file: ASCII only, every other
// character escaped, bytes that are not UTF-8 replaced.
std::string DumpJson(const nlohmann::ordered_json& json);

// The most any text of a record read back keeps, and the largest record
// read.
inline constexpr size_t kMaxRecordText = 2000;
inline constexpr size_t kMaxRecordBytes = 64 * 1024;

}  // namespace qb
