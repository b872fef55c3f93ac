/*
 * Keeps the record of qbupdate's last run in one file per project and renders it for --status.
 * StateDir works out the folder from the environment on every call, so reading and writing agree
 * without shared state. ReadStatus opens the folder and reads the file beneath it with a size cap.
 * WriteStatus creates the folder and writes through a staged file. StatusText and StatusJson each
 * read the record anew, then add the extras after the run's own lines.
 */
#include "Status.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "KeptVersions.h"
#include "PracticeView.h"
#include "Report.h"
#include "common/base/TextUtil.h"
#include "common/base/Translate.h"
#include "common/files/Dir.h"
#include "common/files/FileOps.h"
#include "common/files/FileSystem.h"
#include "common/files/StagedFile.h"
#include "common/files/TrustedPath.h"
#include "common/files/UniqueFd.h"

namespace qbupdate {
namespace {

// Precedence is KM_REGISTRY_DIR, then root's fixed folder, then XDG_STATE_HOME, then the home
// directory. For example, a user with XDG_STATE_HOME unset and home /home/a gets
// /home/a/.local/state/kelmirath.
std::string StateDir() {
    if (const std::optional<std::string> dir = km::TrustedEnvPath("KM_REGISTRY_DIR")) {
        return *dir;
    }
    if (::geteuid() == 0) {
        return "/var/lib/kelmirath";
    }
    const std::optional<std::string> state = km::TrustedEnvPath("XDG_STATE_HOME");
    return (state ? *state : km::PasswordHomeDir() + "/.local/state") + "/kelmirath";
}

std::string StatusName(const std::string& project) {
    return "qbupdate-status." + project;
}

}  // namespace

std::string StatusFile(const std::string& project) {
    return StateDir() + "/" + StatusName(project);
}

// An unopenable folder, an unreadable file or text that ReadRunRecord rejects all give nullopt, so
// callers treat them as "no run recorded".
std::optional<qb::TRunRecord> ReadStatus(const std::string& project) {
    const km::TDir folder = km::TDir::Open(StateDir());
    const std::optional<std::string> text =
        folder.Valid() ? km::ReadFileBeneath(folder, StatusName(project), qb::kMaxRecordBytes)
                       : std::nullopt;
    return text ? qb::ReadRunRecord(*text) : std::nullopt;
}

// ForceDirectories reports failure by throwing, and that is turned into false here;
// WriteStagedFile reports success as 0.
bool WriteStatus(const std::string& project, const qb::TRunRecord& record) {
    const std::string dir = StateDir();
    try {
        km::ForceDirectories(dir);
    } catch (const std::exception&) {
        return false;
    }
    const km::TDir folder = km::TDir::Open(dir);
    if (!folder.Valid()) {
        return false;
    }
    return km::WriteStagedFile(folder.Fd(), StatusName(project), qb::WriteRunRecord(record),
                               0644) == 0;
}

std::optional<std::string> StatusText(const std::string& project, const TStatusExtras& extras) {
    const std::optional<qb::TRunRecord> record = ReadStatus(project);
    if (!record) {
        return std::nullopt;
    }
    const qb::TRunReport& report = record->Report;
    // The result code is recomputed from the report rather than stored. The stopped and
    // checked-only markers follow the meaning in brackets.
    std::string text = km::TrArgs("letzter Lauf %s: Ergebnis %s",
                                  {record->Time, std::to_string(qb::CombinedResultCode(report))}) +
                       " (" + ResultMeaning(report) + ")" +
                       (report.Stopped ? " " + km::Tr("(abgebrochen)") : "") +
                       (report.CheckedOnly ? " " + km::Tr("(nur geprüft)") : "") + "\n";
    for (const qb::TTypeReport& type : report.Types) {
        text += OutcomeLine(type) + "\n";
    }
    // Texts from settings or servers go through Printable. Each extra is added only when set, and
    // the deferral only when its days are positive.
    for (const qb::TProblem& warning : extras.Warnings) {
        text += km::Tr("Warnung: ") + Printable(Words(warning)) + "\n";
    }
    if (!extras.Channel.empty()) {
        text += km::TrArgs("Kanal: %s", {Printable(extras.Channel)}) + "\n";
    }
    if (!extras.Held.empty()) {
        text += km::TrArgs("zurückgehalten: %s", {Printable(extras.Held)}) + "\n";
    }
    if (extras.DeferDays > 0) {
        text += km::TrArgs("zurückgestellt: %s Tage", {std::to_string(extras.DeferDays)}) + "\n";
    }
    if (!extras.InstallHours.empty()) {
        text += km::TrArgs("Installationszeiten: %s", {Printable(extras.InstallHours)}) + "\n";
    }
    for (const qb::TPracticeRecord& practice : extras.Practice) {
        text += PracticeRecordText(practice);
    }
    return text + KeptText(extras.Kept);
}

std::optional<std::string> StatusJson(const std::string& project, const TStatusExtras& extras) {
    const std::optional<qb::TRunRecord> record = ReadStatus(project);
    if (!record) {
        return std::nullopt;
    }
    // There is no follow-up outside a run, so nullopt is passed. The extras are always written,
    // even when empty (channel "", deferDays 0), in this order, because ordered_json keeps
    // insertion order.
    nlohmann::ordered_json json = RunJson(*record, std::nullopt);
    nlohmann::ordered_json warnings = nlohmann::ordered_json::array();
    for (const qb::TProblem& warning : extras.Warnings) {
        warnings.push_back(qb::ProblemJson(warning, Words));
    }
    nlohmann::ordered_json practice = nlohmann::ordered_json::array();
    for (const qb::TPracticeRecord& one : extras.Practice) {
        practice.push_back(PracticeRecordJson(one));
    }
    json["machineWarnings"] = std::move(warnings);
    json["channel"] = extras.Channel;
    json["held"] = extras.Held;
    json["deferDays"] = extras.DeferDays;
    json["installHours"] = extras.InstallHours;
    json["practice"] = std::move(practice);
    json["kept"] = KeptJson(extras.Kept);
    return JsonLine(json);
}

}  // namespace qbupdate
