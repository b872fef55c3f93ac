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

}  // namespace

std::string PracticeText(const std::vector<qb::TMachineStatus>& machines, const std::string& now) {
    if (machines.empty()) {
        return km::Tr("noch kein Arbeitsplatz hat seinen Stand gemeldet") + "\n";
    }
    std::string text;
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
        }
        if (NotSeen(machine, now)) {
            text += "  " + km::Tr("seit über einer Woche nicht gesehen") + "\n";
        }
    }
    return text;
}

std::string PracticeJson(const std::vector<qb::TMachineStatus>& machines, const std::string& now) {
    std::string json = "{\"machines\":[";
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
            json += std::string(t > 0 ? "," : "") + "{\"type\":" + JsonString(type.Type) +
                    ",\"outcome\":" + JsonString(type.Outcome) +
                    ",\"code\":" + std::to_string(type.Code) +
                    ",\"date\":" + JsonString(type.Date) +
                    ",\"source\":" + JsonString(type.Source) +
                    ",\"package\":" + JsonString(type.Package) +
                    ",\"text\":" + JsonString(type.Text) + "}";
        }
        json += "]}";
    }
    return json + "]}\n";
}

}  // namespace qbupdate
