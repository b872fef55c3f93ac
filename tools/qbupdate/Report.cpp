/*
 * Turns run, export and rollback results into the human lines and JSON that qbupdate prints, and
 * supplies helpers the other views share (Words, Printable, OutcomeLine, TimingText, RunJson,
 * JsonLine). A type's line is chosen by its Outcome(): OutcomeOnly picks the wording, FromWhere
 * adds how the package came, and OutcomeLine appends the warnings. ResultMeaning explains a run's
 * combined result code through a fixed order of cases, and both ResultLine and RunJson carry that
 * meaning. Text values pass through Printable and the German strings through km::Tr or km::TrArgs,
 * while JSON values are left raw.
 */
#include "Report.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "common/base/TextUtil.h"
#include "common/base/Translate.h"
#include "quorbel/model/Problem.h"

namespace qbupdate {
namespace {

using TJson = nlohmann::ordered_json;

// How a package came when not whole from the vendor's server, and which
// delta it was rebuilt from.
std::string FromWhere(const qb::TTypeReport& type) {
    const char* fromText = qb::PackageSourceRow(type.Source).From;
    // An empty From in the source's row means the source needs no mention.
    const std::string from = *fromText != '\0' ? km::Tr(fromText) : std::string();
    std::string how;
    // A package already present wins over a delta. Otherwise a delta names the base it was rebuilt
    // from, as a diff delta where DiffDelta is set.
    if (type.InPlace) {
        how = km::Tr("bereits vorhanden");
    } else if (type.Delta) {
        how = type.DiffDelta ? km::TrArgs("Diff-Delta von %s", {Printable(type.DeltaBase)})
                             : km::TrArgs("Delta von %s", {Printable(type.DeltaBase)});
    }
    if (!from.empty()) {
        how += (how.empty() ? "" : " ") + from;
    }
    // Why a delta was not used is appended after "; " when something came before, and stands alone
    // otherwise.
    if (!type.DeltaNotUsed.Empty()) {
        how += (how.empty() ? "" : "; ") + km::Tr("Delta nicht verwendet: ") +
               Printable(Words(type.DeltaNotUsed));
    }
    // Example: a plain delta from base 20261201, with no source phrase and nothing refused, gives
    // " (Delta von 20261201)". With nothing to say the result is empty, so callers append it
    // without a test.
    return how.empty() ? how : " (" + how + ")";
}

std::string CodeMeaning(int32_t code) {
    switch (code) {
        case 0:
            return km::Tr("installiert");
        case -2:
            return km::Tr("beschädigtes Paket oder Fehler beim Installieren");
        case -3:
            return km::Tr("Laden fehlgeschlagen oder abgebrochen");
        case -4:
            return km::Tr("keine Aktualisierungsbeschreibung");
        case -5:
            return km::Tr("Aktualisierungsbeschreibung abgelehnt");
        case -6:
            return km::Tr("Paketarchiv fehlt");
        case -7:
            return km::Tr("Ordner fehlt");
        case -8:
            return km::Tr("konnte nicht an seinen Platz gebracht werden");
        case -9:
            return km::Tr("Folgeprogramm außerhalb des Pakets");
        case -1001:
            return km::Tr("nichts Neues");
        case -11:
            return km::Tr("nach fehlgeschlagener Selbstprüfung zurückgenommen");
        case -1002:
            return km::Tr("nach dem Laden abgebrochen");
        // Codes not listed read as "?".
        default:
            return "?";
    }
}

// What a type's part of the combined code means. Several outcomes share
// "nothing new" in the code; the meaning names which, so that a release
// taken back or held never reads as current.
std::string TypeMeaning(const qb::TTypeReport& type) {
    // CheckedOnly and TakenBack also name the offered release. Every outcome not listed falls back
    // on CodeMeaning of its code.
    switch (type.Outcome()) {
        case qb::TOutcome::NotYet:
            return km::Tr("noch nicht");
        case qb::TOutcome::Deferred:
            return km::Tr("zurückgestellt");
        case qb::TOutcome::Held:
            return km::Tr("zurückgehalten");
        case qb::TOutcome::CheckedOnly:
            return km::TrArgs("%s wartet", {Printable(type.Offered)});
        case qb::TOutcome::TakenBack:
            return km::TrArgs("%s zurückgenommen", {Printable(type.Offered)});
        case qb::TOutcome::LeftForWindow:
            return km::Tr("dem Fenster überlassen");
        default:
            return CodeMeaning(type.Code());
    }
}

// The types that failed, in the order they were handled.
std::vector<const qb::TTypeReport*> FailedTypes(const qb::TRunReport& report) {
    // Holds pointers into report.Types itself. ResultMeaning finds each failed type's index by
    // subtracting data(), so the report must not be a copy.
    std::vector<const qb::TTypeReport*> failed;
    for (const qb::TTypeReport& type : report.Types) {
        if (qb::TypeFailed(type)) {
            failed.push_back(&type);
        }
    }
    return failed;
}

std::string Failure(const qb::TTypeReport& type) {
    // The problem's words are added only when there are any, while the code is always shown and
    // FromWhere closes the line.
    const std::string text = Words(type.Problem);
    return km::Tr("fehlgeschlagen") + " (" + std::to_string(type.Code()) + ")" +
           (text.empty() ? std::string() : ": " + Printable(text)) + FromWhere(type);
}

std::string InBrackets(const std::string& date) {
    return date.empty() ? std::string() : " (" + Printable(date) + ")";
}

// A release taken back before: where and when, and, where nothing of the
// type is installed, that nothing is.
std::string TakenBackText(const qb::TTypeReport& type) {
    // Taking back for the practice and for this machine only are worded apart, and the time is
    // added only when it was recorded.
    std::string text =
        type.TakenBackForPractice
            ? km::TrArgs("%s für die Praxis zurückgenommen", {Printable(type.Offered)})
            : km::TrArgs("%s auf dieser Maschine zurückgenommen", {Printable(type.Offered)});
    if (!type.TakenBackAt.empty()) {
        text += " " + km::TrArgs("am %s", {Printable(type.TakenBackAt)});
    }
    // An empty Date means nothing of the type is installed, which is said; otherwise the recorded
    // release follows.
    return text + (type.Date.empty() ? "; " + km::Tr("nichts installiert")
                                     : ", " + km::TrArgs("eingetragen %s", {Printable(type.Date)}));
}

std::string OutcomeOnly(const qb::TTypeReport& type) {
    const std::string name = type.Type + ": ";
    switch (type.Outcome()) {
        case qb::TOutcome::Installed:
            return name + km::Tr("installiert") + " " + Printable(type.Date) + FromWhere(type);
        case qb::TOutcome::Current:
            return name + km::Tr("aktuell") + InBrackets(type.Date);
        case qb::TOutcome::Stopped:
            return name + km::Tr("abgebrochen");
        case qb::TOutcome::Held:
            return name + km::Tr("zurückgehalten") + InBrackets(type.Date);
        case qb::TOutcome::NotYet:
            // Both NotYet and Deferred name the offered release and explain its timing. Deferred
            // passes true, so TimingText does not say "zurückgestellt" a second time.
            return name + km::Tr("noch nicht") + " " + Printable(type.Offered) + ": " +
                   TimingText(type.Timing);
        case qb::TOutcome::Deferred:
            return name + km::Tr("zurückgestellt") + " " + Printable(type.Offered) + ": " +
                   TimingText(type.Timing, true);
        case qb::TOutcome::CheckedOnly:
            return name + km::TrArgs("%s wartet", {Printable(type.Offered)}) +
                   InBrackets(type.Date.empty() ? std::string()
                                                : km::TrArgs("eingetragen %s", {type.Date}));
        case qb::TOutcome::TakenBack:
            return name + TakenBackText(type);
        case qb::TOutcome::LeftForWindow:
            return name + km::Tr("dem Fenster überlassen") + " (" + Printable(type.Url) + ")";
        // A rolled-back type shows its code and problem like a failure, but without the package
        // source that Failure adds.
        case qb::TOutcome::RolledBack: {
            const std::string text = Words(type.Problem);
            return name + km::Tr("zurückgenommen") + " (" + std::to_string(type.Code()) + ")" +
                   (text.empty() ? std::string() : ": " + Printable(text));
        }
        case qb::TOutcome::Refused:
        case qb::TOutcome::Failed:
        case qb::TOutcome::NoDescriptor:
            return name + Failure(type);
    }
    // Reached only for an outcome value that no case names, and it then reads as a failure.
    return name + Failure(type);
}

TJson FollowUpJson(const TFollowUpResult& followUp) {
    // exit is null when ExitCode is empty, so a missing code is never shown as 0.
    return {{"command", followUp.Command},
            {"exit", followUp.ExitCode ? TJson(*followUp.ExitCode) : TJson(nullptr)},
            {"problem", followUp.Problem}};
}

}  // namespace

std::string Words(const qb::TProblem& problem) {
    return qb::ProblemText(problem);
}

std::string Printable(const std::string& text) {
    return km::PrintableText(text);
}

std::string OutcomeLine(const qb::TTypeReport& type) {
    std::string line = OutcomeOnly(type);
    // Works on a copy, so the source warning can go first without changing the report.
    std::vector<qb::TProblem> warnings = type.Warnings;
    if (!type.SourceWarning.Empty()) {
        warnings.insert(warnings.begin(), type.SourceWarning);
    }
    for (const qb::TProblem& warning : warnings) {
        // Each warning gets its own line under the type's name, with the source warning first.
        line += "\n" + type.Type + ": " + km::Tr("Warnung: ") + Printable(Words(warning));
    }
    return line;
}

std::string TimingText(const qb::TReleaseTiming& timing, bool deferralSaid) {
    const std::string place = std::to_string(timing.Place) + " %";
    // A halted release says only that it is halted, adding this practice's place when that is not
    // negative. Deferral and waves are not mentioned.
    if (timing.Halted) {
        return timing.Place < 0
                   ? km::Tr("vom Hersteller angehalten")
                   : km::TrArgs("vom Hersteller angehalten, diese Praxis bei %s", {place});
    }
    std::string text;
    // A deferral replaces the wave text. Example: DeferDays 3 with deferralSaid gives "3 Tage bis
    // " followed by DueAt.
    if (timing.DeferDays > 0) {
        const std::string days = std::to_string(timing.DeferDays);
        const std::string until = Printable(timing.DueAt);
        text = deferralSaid ? km::TrArgs("%s Tage bis %s", {days, until})
                            : km::TrArgs("um %s Tage zurückgestellt bis %s", {days, until});
    } else if (timing.Place >= 0) {
        const std::string percent = std::to_string(timing.Percent) + " %";
        if (timing.DueAt.empty()) {
            text = km::TrArgs("Welle bei %s, keine Welle erreicht diese Praxis", {percent});
        } else {
            // The wave the release is at, to its own end; then when this
            // practice's turn comes, which may be a later wave's.
            text = timing.WaveEndsAt.empty()
                       ? km::TrArgs("Welle bei %s", {percent})
                       : km::TrArgs("Welle bei %s bis %s", {percent, Printable(timing.WaveEndsAt)});
            text += ", " + km::TrArgs("fällig %s", {Printable(timing.DueAt)});
        }
    }
    // The place is appended after the deferral or wave text. With DeferDays 0 and a negative
    // Place, the result is empty.
    if (timing.Place >= 0) {
        text += ", " + km::TrArgs("diese Praxis bei %s", {place});
    }
    return text;
}

std::string ResultMeaning(const qb::TRunReport& report) {
    // Run-wide failures are tested before any per-type code, so they override whatever the types
    // reported.
    if (report.RunCode == -1) {
        return km::Tr("ein Fehler hat den Lauf beendet");
    }
    if (report.RunCode == qb::kAnotherUpdateHoldsTheProduct) {
        return km::Tr("eine andere Aktualisierung hielt das Produkt");
    }
    const int32_t code = qb::CombinedResultCode(report);
    if (report.CheckedOnly && code == -101101) {
        // Nothing was installed, whatever waits: what waits is the meaning.
        std::string waiting;
        for (const qb::TTypeReport& type : report.Types) {
            if (type.Outcome() == qb::TOutcome::CheckedOnly) {
                waiting += (waiting.empty() ? "" : ", ") + type.Type;
            }
        }
        return waiting.empty() ? km::Tr("nur geprüft, nichts wartet")
                               : km::TrArgs("nur geprüft; es warten: %s", {waiting});
    }
    // Every type failed alike (no descriptor, or one refused): said once.
    if (!report.Types.empty() &&
        std::all_of(report.Types.begin(), report.Types.end(), [&](const qb::TTypeReport& type) {
            const qb::TOutcome outcome = type.Outcome();
            return outcome == report.Types.front().Outcome() &&
                   (outcome == qb::TOutcome::NoDescriptor || outcome == qb::TOutcome::Refused);
        })) {
        // The non-empty test above makes front() valid, and front() stands for every type.
        return CodeMeaning(report.Types.front().Code());
    }
    std::string meaning;
    // A positive code is a set of bits: 1 for dev or partner, 2 for patch, 4 for install. Example:
    // 3 reads "installiert: dev oder partner, patch".
    if (code > 0) {
        std::string kinds;
        for (const auto& [bit, name] :
             {std::pair{1, km::Tr("dev oder partner")}, std::pair{2, std::string("patch")},
              std::pair{4, std::string("install")}}) {
            if ((code & bit) != 0) {
                kinds += (kinds.empty() ? "" : ", ") + name;
            }
        }
        meaning = km::Tr("installiert: ") + kinds;
    } else {
        // Later type x 100 + earlier type: the last two types handled.
        for (size_t i = report.Types.size(); i-- > 0 && report.Types.size() - i <= 2;) {
            const qb::TTypeReport& type = report.Types[i];
            meaning += (meaning.empty() ? "" : "; ") + type.Type + ": " + TypeMeaning(type);
        }
    }
    // A type that failed before the last two is named all the same.
    std::string others;
    for (const qb::TTypeReport* type : FailedTypes(report)) {
        // A failed type counts as already said only when the code is not positive and the type is
        // among the last two. Example: with four types, a failure at index 0 gives 4 - 0 = 4 > 2
        // and is named again with its code. With a positive code every failed type is named.
        const bool inCode =
            code <= 0 && report.Types.size() - static_cast<size_t>(type - report.Types.data()) <= 2;
        if (!inCode) {
            others += (others.empty() ? "" : ", ") + type->Type + " (" +
                      std::to_string(type->Code()) + ")";
        }
    }
    return others.empty() ? meaning : meaning + "; " + km::Tr("fehlgeschlagen: ") + others;
}

std::string FollowUpText(const TFollowUpResult& followUp) {
    std::string text = km::Tr("gestartet: ") + Printable(followUp.Command) + "\n";
    // On success only the exit value 0 is stated; otherwise the problem text follows.
    if (followUp.Ok()) {
        return text + km::Tr("Folgeprogramm beendet: 0") + "\n";
    }
    return text + km::Tr("Folgeprogramm fehlgeschlagen: ") + Printable(followUp.Problem) + "\n";
}

std::string ResultLine(const qb::TRunReport& report) {
    // The report's own problem is added only when the run ended with a nonzero RunCode.
    const bool ownText = report.RunCode != 0 && !report.Problem.Empty();
    return km::Tr("Ergebnis: ") + std::to_string(qb::CombinedResultCode(report)) + " (" +
           ResultMeaning(report) + ")" +
           (ownText ? ": " + Printable(Words(report.Problem)) : std::string()) + "\n";
}

std::string CheckLine(const qb::TSelfCheck& check, bool afterRollback) {
    const std::string what = afterRollback ? km::Tr("Selbstprüfung der wiederhergestellten Version")
                                           : km::Tr("Selbstprüfung");
    // A check that did not run gives its problem as the reason. Passed is read only when the check
    // ran.
    if (!check.Ran) {
        return what + ": " + km::Tr("nicht ausgeführt") + ": " + Printable(Words(check.Problem)) +
               "\n";
    }
    return what + ": " + (check.Passed ? km::Tr("bestanden") : km::Tr("fehlgeschlagen")) + "\n";
}

TJson RunJson(const qb::TRunRecord& record, const std::optional<TFollowUpResult>& followUp) {
    // RunRecordJson supplies the record's members. The meaning, the failed type names and the
    // follow-up are added here, with followUp null when there was none.
    TJson json = qb::RunRecordJson(record, Words);
    TJson failed = TJson::array();
    for (const qb::TTypeReport* type : FailedTypes(record.Report)) {
        failed.push_back(type->Type);
    }
    json["meaning"] = ResultMeaning(record.Report);
    json["failed"] = std::move(failed);
    json["followUp"] = followUp ? FollowUpJson(*followUp) : TJson(nullptr);
    return json;
}

std::string CheckText(const qb::TRunReport& report) {
    // A stopped run reports nothing else, not even types handled before the stop.
    if (report.Stopped) {
        return km::Tr("abgebrochen") + "\n";
    }
    // Empty Types make this false, and the loop below then returns an empty text.
    const bool noDescriptor =
        !report.Types.empty() &&
        std::all_of(report.Types.begin(), report.Types.end(), [](const qb::TTypeReport& type) {
            return type.Outcome() == qb::TOutcome::NoDescriptor ||
                   type.Outcome() == qb::TOutcome::Refused;
        });
    if (noDescriptor) {
        // Since every type shares the same kind of failure, only the first type's problem is
        // shown.
        return km::Tr("keine Aktualisierungsbeschreibung: ") +
               Printable(Words(report.Types.front().Problem)) + "\n";
    }
    std::string text;
    for (const qb::TTypeReport& type : report.Types) {
        text += OutcomeLine(type) + "\n";
    }
    return text;
}

std::string ExportText(const qb::TExportReport& report, const std::string& dir) {
    std::string text;
    // Packages already written are listed before any stop or failure note, so a partial export
    // shows what it holds.
    for (const qb::TExportReport::TPackage& package : report.Packages) {
        text += package.Type + ": " + Printable(package.File) + " (" +
                km::TrArgs("%s Bytes, von %s",
                           {std::to_string(package.Size), qb::PackageSourceName(package.Source)}) +
                ")\n";
    }
    // Stopped outranks Problem, and either one replaces the success line.
    if (report.Stopped) {
        return text + km::TrArgs("Export abgebrochen; %s ist nicht vollständig", {Printable(dir)}) +
               "\n";
    }
    if (!report.Problem.Empty()) {
        return text + km::Tr("Export fehlgeschlagen: ") + Printable(Words(report.Problem)) + "\n";
    }
    return text +
           (report.Signature ? km::TrArgs("exportiert nach %s, mit der Signatur der Beschreibung",
                                          {Printable(dir)})
                             : km::TrArgs("exportiert nach %s, ohne Signatur", {Printable(dir)})) +
           "\n";
}

std::string ExportJson(const qb::TExportReport& report, const std::string& dir) {
    TJson packages = TJson::array();
    for (const qb::TExportReport::TPackage& package : report.Packages) {
        packages.push_back({{"type", package.Type},
                            {"file", package.File},
                            {"size", package.Size},
                            {"source", qb::PackageSourceName(package.Source)}});
    }
    // problem is null when there is none, so readers test for null rather than for an empty
    // object.
    return JsonLine({{"schema", qb::kRunRecordSchema},
                     {"dir", dir},
                     {"packages", std::move(packages)},
                     {"signature", report.Signature},
                     {"stopped", report.Stopped},
                     {"problem", report.Problem.Empty() ? TJson(nullptr)
                                                        : qb::ProblemJson(report.Problem, Words)}});
}

std::string JsonLine(const TJson& json) {
    // One JSON document per line with a trailing newline, for line-based readers.
    return qb::DumpJson(json) + "\n";
}

}  // namespace qbupdate
