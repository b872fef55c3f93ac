/*
 * Renders the practice-wide status: first one line or object per practice record of a type, then
 * one entry per machine's last run record. Each machine entry flags three things worked out here.
 * The first is its failed types, found through TypeFailed and worded by OutcomeLine. The second is
 * the types whose reported date differs from the release the shared folder's record holds, found
 * by Disagrees. The third is whether its last run lies further back than kNotSeenSeconds before
 * the given now, found by NotSeen. PracticeText and PracticeJson take the same inputs and test the
 * same conditions, and the JSON reuses RunJson for each machine.
 */
#include "PracticeView.h"

#include <algorithm>
#include <ctime>

#include "Report.h"
#include "common/base/Translate.h"
#include "quorbel/integrity/PublishedTime.h"

namespace qbupdate {
namespace {

// Parses the same way as in the metrics: -1 when the published time does not parse.
long long Seconds(const std::string& time) {
    const auto seconds = qb::ParsePublishedTime(time);
    return seconds ? static_cast<long long>(seconds->time_since_epoch().count()) : -1;
}

bool NotSeen(const qb::TRunRecord& machine, const std::string& now) {
    const long long last = Seconds(machine.Time);
    const long long current = Seconds(now);
    // An unreadable last run always counts as not seen, while an unreadable now flags nothing
    // else. The test is strict: a run 604800 seconds back is still seen, and one 604801 seconds
    // back is not.
    return last < 0 || (current >= 0 && current - last > kNotSeenSeconds);
}

// The release of a practice's type the shared folder holds, where a record
// says so; nothing otherwise.
const qb::TPracticeRecord* RecordOf(const std::vector<qb::TPracticeRecord>& records,
                                    const std::string& type) {
    for (const qb::TPracticeRecord& record : records) {
        // Records without a release are passed over, so a type the practice has recorded nothing
        // for can never disagree.
        if (record.Type == type && record.Release) {
            return &record;
        }
    }
    return nullptr;
}

// Whether a machine reported another release of a practice's type than the
// shared folder holds.
bool Disagrees(const std::vector<qb::TPracticeRecord>& records, const qb::TTypeReport& type) {
    const qb::TPracticeRecord* record = RecordOf(records, type.Type);
    // The date strings are compared exactly, so an empty date on the machine disagrees with any
    // non-empty recorded date.
    return record != nullptr && type.Date != record->Release->Date;
}

std::string DateText(const std::string& date) {
    // Used for every date in the practice lines, so an empty release or kept date never leaves a
    // blank between the words.
    return date.empty() ? km::Tr("keine Version") : Printable(date);
}

}  // namespace

std::string PracticeRecordText(const qb::TPracticeRecord& record) {
    // The release part comes first and every later part is joined with "; ". Held, deferral and
    // channel appear only when set, so default controls add nothing.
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
    // Every release taken back for the practice gets its own part, in the record's order.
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

nlohmann::ordered_json PracticeRecordJson(const qb::TPracticeRecord& record) {
    // Release and Kept share this shape, and an absent one becomes null. So the JSON always has
    // all seven members, where the text leaves parts out.
    const auto release = [](const std::optional<qb::TRecordedRelease>& r) {
        return r ? nlohmann::ordered_json{{"date", r->Date}, {"host", r->Host}, {"time", r->Time}}
                 : nlohmann::ordered_json(nullptr);
    };
    nlohmann::ordered_json bans = nlohmann::ordered_json::array();
    for (const qb::TPracticeBan& ban : record.TakenBack) {
        bans.push_back({{"date", ban.Date}, {"host", ban.Host}, {"time", ban.Time}});
    }
    return {{"type", record.Type},
            {"release", release(record.Release)},
            {"kept", release(record.Kept)},
            {"takenBack", std::move(bans)},
            {"held", record.Controls.Held},
            {"deferDays", record.Controls.DeferDays},
            {"channel", record.Controls.Channel}};
}

std::string PracticeText(const std::vector<qb::TPracticeRecord>& records,
                         const std::vector<qb::TRunRecord>& machines, const std::string& now) {
    std::string text;
    for (const qb::TPracticeRecord& record : records) {
        text += PracticeRecordText(record);
    }
    // The practice records are still printed before the note that no workstation has reported.
    if (machines.empty()) {
        return text + km::Tr("noch kein Arbeitsplatz hat seinen Stand gemeldet") + "\n";
    }
    for (const qb::TRunRecord& machine : machines) {
        // A host with more than one installation names each one's folder.
        const bool several =
            std::count_if(machines.begin(), machines.end(),
                          [&](const qb::TRunRecord& m) { return m.Host == machine.Host; }) > 1;
        text +=
            Printable(machine.Host) + (several ? " " + Printable(machine.InstallDir) : "") + ": " +
            km::TrArgs(
                "letzter Lauf %s (Ergebnis %s), letzter Erfolg %s",
                {Printable(machine.Time), std::to_string(qb::CombinedResultCode(machine.Report)),
                 machine.LastSuccess.empty() ? km::Tr("nie") : Printable(machine.LastSuccess)});
        std::string dates;
        // Every type is listed with its date, "-" standing for an empty one, whether it failed or
        // not.
        for (const qb::TTypeReport& type : machine.Report.Types) {
            dates += (dates.empty() ? "" : ", ") + Printable(type.Type) + " " +
                     (type.Date.empty() ? "-" : Printable(type.Date));
        }
        text += "; " + dates + "\n";
        for (const qb::TTypeReport& type : machine.Report.Types) {
            if (qb::TypeFailed(type)) {
                text += "  " + OutcomeLine(type) + "\n";
            }
            // Once Disagrees has found a record, RecordOf returns one with a Release, which is why
            // the dereference below holds.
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
                         const std::vector<qb::TRunRecord>& machines, const std::string& now) {
    nlohmann::ordered_json practice = nlohmann::ordered_json::array();
    for (const qb::TPracticeRecord& record : records) {
        practice.push_back(PracticeRecordJson(record));
    }
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const qb::TRunRecord& machine : machines) {
        // No follow-up result exists for a machine's stored record, so followUp is null in every
        // machine object.
        nlohmann::ordered_json json = RunJson(machine, std::nullopt);
        json["notSeenForAWeek"] = NotSeen(machine, now);
        nlohmann::ordered_json disagree = nlohmann::ordered_json::array();
        for (const qb::TTypeReport& type : machine.Report.Types) {
            // Only type names are listed here; a reader compares dates against the practice array.
            if (Disagrees(records, type)) {
                disagree.push_back(type.Type);
            }
        }
        json["disagrees"] = std::move(disagree);
        list.push_back(std::move(json));
    }
    return JsonLine({{"schema", qb::kRunRecordSchema},
                     {"practice", std::move(practice)},
                     {"machines", std::move(list)}});
}

}  // namespace qbupdate
