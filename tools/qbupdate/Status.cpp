#include "Status.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <vector>

#include "KeptVersions.h"
#include "PracticeView.h"
#include "Report.h"
#include "common/base/TextUtil.h"
#include "common/base/Translate.h"
#include "common/base/TrustedPath.h"
#include "common/files/FileOps.h"
#include "common/files/UniqueFd.h"

namespace qbupdate {
namespace {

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

struct TStatus {
    std::string Time;
    // Of the last run without a failure; "" when none is recorded.
    std::string LastSuccess;
    int32_t Result = 0;
    std::string Meaning;
    bool Stopped = false;
    std::vector<TTypeLine> Types;
};

int32_t Number(const std::string& text) {
    return static_cast<int32_t>(std::strtol(text.c_str(), nullptr, 10));
}

// One field, one line: whatever came from a server is escaped (a tab too).
std::string Field(const std::string& text) {
    return km::PrintableText(text);
}

std::string TypeRecord(const TTypeLine& line) {
    return "type\t" + Field(line.Type) + "\t" + line.Outcome + "\t" + std::to_string(line.Code) +
           "\t" + (line.Installed ? "1" : "0") + "\t" + Field(line.Date) + "\t" + line.Problem +
           "\t" + Field(line.Text) + "\t" + Field(line.Url) + "\t" + line.Source + "\t" +
           line.Package + "\t" + Field(line.DeltaNotUsed) + "\t" + Field(line.Warning) + "\t" +
           Field(line.Offered) + "\t" + (line.Timing.Due ? "due" : "notyet") + "\t" +
           Field(line.Timing.DueAt) + "\t" + std::to_string(line.Timing.Place) + "\t" +
           std::to_string(line.Timing.Percent) + "\t" + (line.Timing.Halted ? "1" : "0") + "\t" +
           std::to_string(line.Timing.DeferDays) + "\n";
}

std::optional<TTypeLine> ReadTypeRecord(const std::vector<std::string>& fields) {
    // A record of an earlier version has no warning, or no timing.
    if ((fields.size() != 12 && fields.size() != 13 && fields.size() != 20) ||
        fields[0] != "type") {
        return std::nullopt;
    }
    TTypeLine line{
        fields[1], fields[2],  Number(fields[3]), fields[4] == "1",
        fields[5], fields[6],  fields[7],         fields[8],
        fields[9], fields[10], fields[11],        fields.size() > 12 ? fields[12] : std::string(),
        {},        {}};
    if (fields.size() == 20) {
        line.Offered = fields[13];
        line.Timing.Due = fields[14] != "notyet";
        line.Timing.DueAt = fields[15];
        line.Timing.Place = Number(fields[16]);
        line.Timing.Percent = Number(fields[17]);
        line.Timing.Halted = fields[18] == "1";
        line.Timing.DeferDays = Number(fields[19]);
    }
    return line;
}

std::optional<TStatus> ReadStatus(const std::string& project) {
    std::ifstream in(StatusFile(project));
    if (!in) {
        return std::nullopt;
    }
    TStatus status;
    for (std::string line; std::getline(in, line);) {
        const std::vector<std::string> fields = km::SplitText(line, '\t');
        if (fields.size() == 2 && fields[0] == "time") {
            status.Time = fields[1];
        } else if (fields.size() == 2 && fields[0] == "lastsuccess") {
            status.LastSuccess = fields[1];
        } else if (fields.size() == 2 && fields[0] == "result") {
            status.Result = Number(fields[1]);
        } else if (fields.size() == 2 && fields[0] == "meaning") {
            status.Meaning = fields[1];
        } else if (fields.size() == 2 && fields[0] == "stopped") {
            status.Stopped = fields[1] == "yes";
        } else if (std::optional<TTypeLine> type = ReadTypeRecord(fields)) {
            status.Types.push_back(std::move(*type));
        }
    }
    if (status.Time.empty()) {
        return std::nullopt;
    }
    return status;
}

}  // namespace

std::string StatusFile(const std::string& project) {
    return StateDir() + "/qbupdate-status." + project;
}

bool WriteStatus(const std::string& project, const qb::TRunReport& report,
                 const std::string& time) {
    const std::optional<TStatus> previous = ReadStatus(project);
    const std::string lastSuccess = qb::RunSucceeded(report) ? time
                                    : previous               ? previous->LastSuccess
                                                             : std::string();
    std::string text = "time\t" + time + "\nlastsuccess\t" + lastSuccess + "\nresult\t" +
                       std::to_string(qb::CombinedResultCode(report)) + "\nmeaning\t" +
                       Field(ResultMeaning(report)) + "\nstopped\t" +
                       (report.Stopped ? "yes" : "no") + "\n";
    for (const qb::TTypeReport& type : report.Types) {
        text += TypeRecord(LineOf(type));
    }
    const std::string dir = StateDir();
    try {
        km::ForceDirectories(dir);
    } catch (const std::exception&) {
        return false;
    }
    const std::string file = StatusFile(project);
    const std::string temp = file + ".new";
    ::unlink(temp.c_str());
    const km::TUniqueFd fd(
        ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd.Valid() ||
        ::write(fd.Get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        ::unlink(temp.c_str());
        return false;
    }
    return ::rename(temp.c_str(), file.c_str()) == 0;
}

std::string LastSuccess(const std::string& project) {
    const std::optional<TStatus> status = ReadStatus(project);
    return status ? status->LastSuccess : std::string();
}

std::optional<std::string> StatusText(const std::string& project, const TStatusExtras& extras) {
    const std::optional<TStatus> status = ReadStatus(project);
    if (!status) {
        return std::nullopt;
    }
    std::string text =
        km::TrArgs("letzter Lauf %s: Ergebnis %s", {status->Time, std::to_string(status->Result)}) +
        " (" + status->Meaning + ")" + (status->Stopped ? " " + km::Tr("(abgebrochen)") : "") +
        "\n";
    for (const TTypeLine& type : status->Types) {
        text += OutcomeLine(type) + "\n";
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
    for (const qb::TPracticeRecord& record : extras.Practice) {
        text += PracticeRecordText(record);
    }
    return text + KeptText(extras.Kept);
}

std::optional<std::string> StatusJson(const std::string& project, const TStatusExtras& extras) {
    const std::optional<TStatus> status = ReadStatus(project);
    if (!status) {
        return std::nullopt;
    }
    std::string json = "{\"time\":" + JsonString(status->Time) +
                       ",\"result\":" + std::to_string(status->Result) +
                       ",\"lastSuccess\":" + JsonString(status->LastSuccess) +
                       ",\"meaning\":" + JsonString(status->Meaning) +
                       ",\"stopped\":" + (status->Stopped ? "true" : "false") + ",\"types\":[";
    for (size_t i = 0; i < status->Types.size(); ++i) {
        json += std::string(i > 0 ? "," : "") + TypeJson(status->Types[i]);
    }
    json += "]";
    if (!extras.Channel.empty()) {
        json += ",\"channel\":" + JsonString(extras.Channel);
    }
    if (!extras.Held.empty()) {
        json += ",\"held\":" + JsonString(extras.Held);
    }
    if (extras.DeferDays > 0) {
        json += ",\"deferDays\":" + std::to_string(extras.DeferDays);
    }
    if (!extras.InstallHours.empty()) {
        json += ",\"installHours\":" + JsonString(extras.InstallHours);
    }
    if (!extras.Practice.empty()) {
        json += ",\"practice\":[";
        for (size_t i = 0; i < extras.Practice.size(); ++i) {
            json += std::string(i > 0 ? "," : "") + PracticeRecordJson(extras.Practice[i]);
        }
        json += "]";
    }
    return json + (extras.Kept.empty() ? std::string() : ",\"kept\":" + KeptJson(extras.Kept)) +
           "}\n";
}

}  // namespace qbupdate
