#include "PracticeView.h"

#include <algorithm>
#include <ctime>

#include "Report.h"
#include "common/base/Translate.h"
#include "quorbel/integrity/DescriptorSignature.h"

namespace qbupdate {
namespace {

long long Seconds(const std::string& time) {
    const auto seconds = qb::ParsePublishedTime(time);
    return seconds ? static_cast<long long>(seconds->time_since_epoch().count()) : -1;
}

bool NotSeen(const qb::TMachineStatus& machine, const std::string& now) {
    const long long last = Seconds(machine.Time);
    const long long current = Seconds(now);
    return last < 0 || (current >= 0 && current - last > kNotSeenSeconds);
}

bool Failed(const qb::TMachineType& type) {
    return type.Outcome == "failed" || type.Outcome == "no-descriptor" || type.Outcome == "refused";
}

// The release of a practice's type the shared folder holds, where a record
// says so; nothing otherwise.
const qb::TPracticeRecord* RecordOf(const std::vector<qb::TPracticeRecord>& records,
                                    const std::string& type) {
    for (const qb::TPracticeRecord& record : records) {
        if (record.Type == type && record.Release) {
            return &record;
        }
    }
    return nullptr;
}

// Whether a machine reported another release of a practice's type than the
// shared folder holds.
bool Disagrees(const std::vector<qb::TPracticeRecord>& records, const qb::TMachineType& type) {
    const qb::TPracticeRecord* record = RecordOf(records, type.Type);
    return record != nullptr && type.Date != record->Release->Date;
}

std::string DateText(const std::string& date) {
    return date.empty() ? km::Tr("keine Version") : Printable(date);
}

}  // namespace

std::string PracticeRecordText(const qb::TPracticeRecord& record) {
    std::string text = Printable(record.Type) + " (" + km::Tr("Praxis") + "): ";
    if (record.Release) {
        text += km::TrArgs("%s, installiert von %s um %s",
                           {DateText(record.Release->Date), Printable(record.Release->Host),
                            Printable(record.Release->Time)});
    } else {
        text += km::Tr("noch nichts aufgezeichnet");
    }
    if (record.Kept) {
        text += "; " + km::TrArgs("frühere Version %s aufbewahrt", {DateText(record.Kept->Date)});
    }
    for (const qb::TPracticeBan& ban : record.TakenBack) {
        text += "; " + km::TrArgs("%s zurückgenommen (%s, %s)",
                                  {Printable(ban.Date), Printable(ban.Host), Printable(ban.Time)});
    }
    if (record.Controls.Held) {
        text += "; " + km::Tr("für die Praxis zurückgehalten");
    }
    if (record.Controls.DeferDays > 0) {
        text +=
            "; " + km::TrArgs("um %s Tage verzögert", {std::to_string(record.Controls.DeferDays)});
    }
    if (!record.Controls.Channel.empty()) {
        text += "; " + km::TrArgs("Kanal %s", {Printable(record.Controls.Channel)});
    }
    return text + "\n";
}

std::string PracticeRecordJson(const qb::TPracticeRecord& record) {
    const auto release = [](const std::optional<qb::TRecordedRelease>& r) {
        return r ? "{\"date\":" + JsonString(r->Date) + ",\"host\":" + JsonString(r->Host) +
                       ",\"time\":" + JsonString(r->Time) + "}"
                 : std::string("null");
    };
    std::string bans;
    for (const qb::TPracticeBan& ban : record.TakenBack) {
        bans += std::string(bans.empty() ? "" : ",") + "{\"date\":" + JsonString(ban.Date) +
                ",\"host\":" + JsonString(ban.Host) + ",\"time\":" + JsonString(ban.Time) + "}";
    }
    return "{\"type\":" + JsonString(record.Type) + ",\"release\":" + release(record.Release) +
           ",\"kept\":" + release(record.Kept) + ",\"takenBack\":[" + bans +
           "],\"held\":" + (record.Controls.Held ? "true" : "false") +
           ",\"deferDays\":" + std::to_string(record.Controls.DeferDays) +
           ",\"channel\":" + JsonString(record.Controls.Channel) + "}";
}

std::string PracticeText(const std::vector<qb::TPracticeRecord>& records,
                         const std::vector<qb::TMachineStatus>& machines, const std::string& now) {
    std::string text;
    for (const qb::TPracticeRecord& record : records) {
        text += PracticeRecordText(record);
    }
    if (machines.empty()) {
        return text + km::Tr("noch kein Arbeitsplatz hat seinen Stand gemeldet") + "\n";
    }
    for (const qb::TMachineStatus& machine : machines) {
        // A host with more than one installation names each one's folder.
        const bool several =
            std::count_if(machines.begin(), machines.end(),
                          [&](const qb::TMachineStatus& m) { return m.Host == machine.Host; }) > 1;
        text += Printable(machine.Host) + (several ? " " + Printable(machine.InstallDir) : "") +
                ": " +
                km::TrArgs(
                    "letzter Lauf %s (Ergebnis %s), letzter Erfolg %s",
                    {Printable(machine.Time), std::to_string(machine.Result),
                     machine.LastSuccess.empty() ? km::Tr("nie") : Printable(machine.LastSuccess)});
        std::string dates;
        for (const qb::TMachineType& type : machine.Types) {
            dates += (dates.empty() ? "" : ", ") + Printable(type.Type) + " " +
                     (type.Date.empty() ? "-" : Printable(type.Date));
        }
        text += "; " + dates + "\n";
        for (const qb::TMachineType& type : machine.Types) {
            if (Failed(type)) {
                text += "  " + Printable(type.Type) + ": " + km::Tr("fehlgeschlagen") + " (" +
                        std::to_string(type.Code) + ")\n";
            }
            if (Disagrees(records, type)) {
                text += "  " + Printable(type.Type) + ": " +
                        km::TrArgs("meldet %s, der gemeinsame Ordner enthält %s",
                                   {DateText(type.Date),
                                    DateText(RecordOf(records, type.Type)->Release->Date)}) +
                        "\n";
            }
        }
        if (NotSeen(machine, now)) {
            text += "  " + km::Tr("seit über einer Woche nicht gesehen") + "\n";
        }
    }
    return text;
}

std::string PracticeJson(const std::vector<qb::TPracticeRecord>& records,
                         const std::vector<qb::TMachineStatus>& machines, const std::string& now) {
    std::string json = "{\"practice\":[";
    for (size_t i = 0; i < records.size(); ++i) {
        json += std::string(i > 0 ? "," : "") + PracticeRecordJson(records[i]);
    }
    json += "],\"machines\":[";
    for (size_t i = 0; i < machines.size(); ++i) {
        const qb::TMachineStatus& machine = machines[i];
        json += std::string(i > 0 ? "," : "") + "{\"host\":" + JsonString(machine.Host) +
                ",\"machine\":" + JsonString(machine.Machine) +
                ",\"installDir\":" + JsonString(machine.InstallDir) +
                ",\"time\":" + JsonString(machine.Time) +
                ",\"lastSuccess\":" + JsonString(machine.LastSuccess) +
                ",\"result\":" + std::to_string(machine.Result) +
                ",\"notSeenForAWeek\":" + (NotSeen(machine, now) ? "true" : "false") +
                ",\"types\":[";
        for (size_t t = 0; t < machine.Types.size(); ++t) {
            const qb::TMachineType& type = machine.Types[t];
            json +=
                std::string(t > 0 ? "," : "") + "{\"type\":" + JsonString(type.Type) +
                ",\"outcome\":" + JsonString(type.Outcome) +
                ",\"code\":" + std::to_string(type.Code) + ",\"date\":" + JsonString(type.Date) +
                ",\"source\":" + JsonString(type.Source) +
                ",\"package\":" + JsonString(type.Package) + ",\"text\":" + JsonString(type.Text) +
                ",\"disagrees\":" + (Disagrees(records, type) ? "true" : "false") + "}";
        }
        json += "]}";
    }
    return json + "]}\n";
}

}  // namespace qbupdate
