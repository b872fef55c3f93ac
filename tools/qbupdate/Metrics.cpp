/*
 * Builds the Prometheus text file from a run record and writes it where node_exporter's textfile
 * collector reads it. MetricsText gathers the samples of each per-type metric in its own string,
 * so that every metric's HELP and TYPE lines come before all of its samples. It then joins these
 * strings and appends the run-wide values. Type names and dates from the record go through Label,
 * and a date becomes a numeric sample only when IsNumber accepts it. WriteMetrics refuses anything
 * but an absolute file name, opens the parent through OpenTrustedFolder and writes the text with
 * WriteStagedFile.
 */
#include "Metrics.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "common/base/NumberText.h"
#include "common/base/SysError.h"
#include "common/base/Translate.h"
#include "common/files/DirTree.h"
#include "common/files/FileSystem.h"
#include "common/files/PathUtil.h"
#include "common/files/StagedFile.h"
#include "common/files/TrustedFolder.h"
#include "quorbel/integrity/PublishedTime.h"

namespace qbupdate {
namespace {

// A label value as the text format wants it: backslash, double quote and
// line break escaped; whatever else a server sent cannot break a line.
std::string Label(const std::string& text) {
    std::string out;
    // Only the first 128 characters are kept. A control character other than the line break, DEL
    // included, becomes '?'. Example: a"b gives a\"b.
    for (const char c : text.substr(0, 128)) {
        if (c == '\\' || c == '"') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            out += '?';
        } else {
            out += c;
        }
    }
    return out;
}

// The seconds since 1970 of a published time (YYYY-MM-DDTHH:MM:SSZ); -1 for
// anything else.
long long Seconds(const std::string& time) {
    const auto seconds = qb::ParsePublishedTime(time);
    // -1 is the mark that callers test with >= 0 and then drop the metric, so an empty LastSuccess
    // yields no last_success series.
    return seconds ? static_cast<long long>(seconds->time_since_epoch().count()) : -1;
}

// What an administrator does about a folder the metrics may not go to (a
// folder on the way that another account owns or may change, as Debian's
// /var/lib/prometheus, or one that is missing).
std::string FolderAdvice() {
    // Both %s take kMetricsFolder, so the advice names the same folder for the file and for the
    // collector's directory.
    return km::TrArgs(
        "Metriken werden nur in einen Ordner geschrieben, den wie jeden Ordner darüber nur "
        "root oder das laufende Konto ändern kann: --metrics %s/qbupdate.prom verwenden (das "
        "Paket legt den Ordner an) und den textfile-Kollektor von node_exporter mit "
        "ARGS=\"--collector.textfile.directory=%s\" in /etc/default/prometheus-node-exporter "
        "dorthin richten.",
        {kMetricsFolder, kMetricsFolder});
}

bool IsNumber(const std::string& text) {
    // At most fifteen digits keeps the value below 10^15, which a double, the type of a Prometheus
    // sample, holds exactly. Example: 20261210 has eight digits and is written as it stands.
    return text.size() <= 15 && km::ParseDigits<int64_t>(text).has_value();
}

}  // namespace

std::string MetricsText(const qb::TRunRecord& record) {
    const qb::TRunReport& report = record.Report;
    std::string info =
        "# HELP qbupdate_type_date_info The release each update type has recorded.\n"
        "# TYPE qbupdate_type_date_info gauge\n";
    std::string date =
        "# HELP qbupdate_type_date The recorded release as a number, where it is one.\n"
        "# TYPE qbupdate_type_date gauge\n";
    std::string code =
        "# HELP qbupdate_type_code The code of each type in the last run (0 installed, "
        "-1001 nothing new).\n"
        "# TYPE qbupdate_type_code gauge\n";
    std::string outcome =
        "# HELP qbupdate_type_outcome The outcome of each type in the last run: 1 for the one "
        "it had, 0 for every other.\n"
        "# TYPE qbupdate_type_outcome gauge\n";
    std::string failed =
        "# HELP qbupdate_type_failed Whether the type failed in the last run (a release taken "
        "back with nothing installed included).\n"
        "# TYPE qbupdate_type_failed gauge\n";
    // Each type adds one line to info, code and failed, one line to date only when its date is
    // numeric, and one line per entry of qb::kOutcomes to outcome.
    for (const qb::TTypeReport& type : report.Types) {
        const std::string name = Label(type.Type);
        info +=
            "qbupdate_type_date_info{type=\"" + name + "\",date=\"" + Label(type.Date) + "\"} 1\n";
        if (IsNumber(type.Date)) {
            date += "qbupdate_type_date{type=\"" + name + "\"} " + type.Date + "\n";
        }
        code += "qbupdate_type_code{type=\"" + name + "\"} " + std::to_string(type.Code()) + "\n";
        // Exactly one outcome series per type is 1, the one equal to type.Outcome(), so a query
        // can select on the outcome label alone.
        for (const qb::TOutcome one : qb::kOutcomes) {
            outcome += "qbupdate_type_outcome{type=\"" + name + "\",outcome=\"" +
                       qb::OutcomeName(one) + "\"} " + (one == type.Outcome() ? "1" : "0") + "\n";
        }
        failed += "qbupdate_type_failed{type=\"" + name + "\"} " +
                  (qb::TypeFailed(type) ? "1" : "0") + "\n";
    }
    // The sections are joined in a fixed order. A section without samples still keeps its HELP and
    // TYPE lines, as when no type has a numeric date or the report has no types.
    std::string text = info + date + code + outcome + failed;
    text +=
        "# HELP qbupdate_result The combined result of the last run.\n"
        "# TYPE qbupdate_result gauge\n"
        "qbupdate_result " +
        std::to_string(qb::CombinedResultCode(report)) + "\n";
    text +=
        "# HELP qbupdate_checked_only Whether the last run only checked (outside the install "
        "hours).\n"
        "# TYPE qbupdate_checked_only gauge\n"
        "qbupdate_checked_only " +
        std::string(report.CheckedOnly ? "1" : "0") + "\n";
    // Left out entirely when the run's time does not parse.
    if (const long long seconds = Seconds(record.Time); seconds >= 0) {
        text +=
            "# HELP qbupdate_last_run_timestamp_seconds When the last run ended.\n"
            "# TYPE qbupdate_last_run_timestamp_seconds gauge\n"
            "qbupdate_last_run_timestamp_seconds " +
            std::to_string(seconds) + "\n";
    }
    if (const long long seconds = Seconds(record.LastSuccess); seconds >= 0) {
        text +=
            "# HELP qbupdate_last_success_timestamp_seconds When the last run without a "
            "failure ended.\n"
            "# TYPE qbupdate_last_success_timestamp_seconds gauge\n"
            "qbupdate_last_success_timestamp_seconds " +
            std::to_string(seconds) + "\n";
    }
    return text;
}

bool WriteMetrics(const std::string& file, const std::string& text, std::string& why) {
    const km::TPathSplit path = km::SplitPath(km::RemovePathDelimiter(file));
    // An empty name, "." or "..", or a path not starting with '/', is refused before any folder is
    // opened.
    if (path.Name.empty() || path.Name == "." || path.Name == ".." || file.front() != '/') {
        why = "not an absolute file name: " + file;
        return false;
    }
    const km::TDir folder = km::OpenTrustedFolder(path.Parent, false, why);
    // When the parent cannot be used, why already holds OpenTrustedFolder's reason, and the advice
    // is appended to it instead of replacing it.
    if (!folder.Valid()) {
        why += ". " + FolderAdvice();
        return false;
    }
    // The file is written through the opened folder's descriptor, not its path, with mode 0644. A
    // nonzero return is an error number, turned into text together with the file name.
    if (const int err = km::WriteStagedFile(folder.Fd(), path.Name, text, 0644); err != 0) {
        why = km::SysErrorMessage(err) + ": " + file;
        return false;
    }
    return true;
}

}  // namespace qbupdate
