#include "Report.h"

#include <algorithm>

#include <cstdio>
#include <utility>

#include "common/base/TextUtil.h"
#include "common/base/Translate.h"
#include "quorbel/model/Problem.h"

namespace qbupdate {

std::string JsonString(const std::string& text) {
    std::string out = "\"";
    for (size_t i = 0; i < text.size();) {
        const char c = text[i];
        const auto byte = static_cast<unsigned char>(c);
        const size_t length = km::Utf8SequenceLength(text, i);
        if (length == 0) {
            out += "\\ufffd";
            ++i;
            continue;
        }
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (byte < 0x20 || byte == 0x7f) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
            out += escaped;
        } else if (const char32_t cp = km::Utf8CodePoint(text, i, length);
                   km::IsInvisibleFormatCharacter(cp)) {
            // Escaped, so that a reader that prints the string as it stands
            // shows it as it is.
            char escaped[16];
            if (cp > 0xFFFF) {
                const char32_t v = cp - 0x10000;
                std::snprintf(escaped, sizeof escaped, "\\u%04x\\u%04x",
                              static_cast<unsigned>(0xD800 + (v >> 10)),
                              static_cast<unsigned>(0xDC00 + (v & 0x3FF)));
            } else {
                std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(cp));
            }
            out += escaped;
        } else {
            out.append(text, i, length);
        }
        i += length;
    }
    return out + "\"";
}

std::string Printable(const std::string& text) {
    return km::PrintableText(text);
}

namespace {

// How a package came when not whole from the vendor's server.
std::string FromWhere(const TTypeLine& line) {
    std::string from;
    if (line.Source == "mirror") {
        from = km::Tr("vom Spiegelserver");
    } else if (line.Source == "cache") {
        from = km::Tr("aus dem Zwischenspeicher");
    } else if (line.Source == "media") {
        from = km::Tr("vom Datenträger");
    }
    std::string how = line.Package == "delta"      ? km::Tr("Delta")
                      : line.Package == "in-place" ? km::Tr("bereits vorhanden")
                                                   : std::string();
    if (!from.empty()) {
        how += (how.empty() ? "" : " ") + from;
    }
    if (!line.DeltaNotUsed.empty()) {
        how += (how.empty() ? "" : "; ") + km::Tr("Delta nicht verwendet: ") + line.DeltaNotUsed;
    }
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
        default:
            return "?";
    }
}

// The types that failed, in the order they were handled.
std::vector<const qb::TTypeReport*> FailedTypes(const qb::TRunReport& report) {
    std::vector<const qb::TTypeReport*> failed;
    for (const qb::TTypeReport& type : report.Types) {
        if (qb::TypeFailed(type)) {
            failed.push_back(&type);
        }
    }
    return failed;
}

std::string CheckJson(const qb::TSelfCheck& check) {
    return std::string("{\"ran\":") + (check.Ran ? "true" : "false") +
           ",\"passed\":" + (check.Passed ? "true" : "false") +
           ",\"problem\":" + JsonString(qb::ProblemName(check.Problem.Id)) +
           ",\"text\":" + JsonString(qb::ProblemText(check.Problem)) + "}";
}

std::string FollowUpLine(const TFollowUpResult& followUp) {
    std::string text = km::Tr("gestartet: ") + Printable(followUp.Command) + "\n";
    if (followUp.Ok()) {
        return text + km::Tr("Folgeprogramm beendet: 0") + "\n";
    }
    return text + km::Tr("Folgeprogramm fehlgeschlagen: ") + Printable(followUp.Problem) + "\n";
}

}  // namespace

TTypeLine LineOf(const qb::TTypeReport& report) {
    return {report.Type,
            qb::OutcomeName(report.Outcome()),
            report.Code(),
            report.Installed,
            report.Date,
            qb::ProblemName(report.Problem.Id),
            qb::ProblemText(report.Problem),
            report.Url,
            qb::PackageSourceName(report.Source),
            qb::PackageKindName(report),
            report.DeltaNotUsed.Empty() ? std::string() : qb::ProblemText(report.DeltaNotUsed),
            report.SourceWarning.Empty() ? std::string() : qb::ProblemText(report.SourceWarning),
            report.Offered,
            report.Timing};
}

std::string TimingText(const qb::TReleaseTiming& timing) {
    const std::string place = std::to_string(timing.Place) + " %";
    if (timing.Halted) {
        return timing.Place < 0
                   ? km::Tr("vom Hersteller angehalten")
                   : km::TrArgs("vom Hersteller angehalten, diese Praxis bei %s", {place});
    }
    std::string text;
    if (timing.DeferDays > 0) {
        text = km::TrArgs("um %s Tage zurückgestellt bis %s",
                          {std::to_string(timing.DeferDays), Printable(timing.DueAt)});
    } else if (timing.Place >= 0) {
        const std::string percent = std::to_string(timing.Percent) + " %";
        text = timing.DueAt.empty()
                   ? km::TrArgs("Welle bei %s, keine Welle erreicht diese Praxis", {percent})
                   : km::TrArgs("Welle bei %s bis %s", {percent, Printable(timing.DueAt)});
    }
    if (timing.Place >= 0) {
        text += ", " + km::TrArgs("diese Praxis bei %s", {place});
    }
    return text;
}

std::string TimingJson(const qb::TReleaseTiming& timing) {
    if (timing.Due) {
        return {};
    }
    std::string json = ",\"dueAt\":" + JsonString(timing.DueAt);
    if (timing.Place >= 0) {
        json += ",\"place\":" + std::to_string(timing.Place) +
                ",\"wave\":" + std::to_string(timing.Percent);
    }
    if (timing.Halted) {
        json += ",\"halted\":true";
    }
    if (timing.DeferDays > 0) {
        json += ",\"deferDays\":" + std::to_string(timing.DeferDays);
    }
    return json;
}

namespace {

std::string OutcomeOnly(const TTypeLine& line) {
    const std::string type = line.Type + ": ";
    if (line.Outcome == "installed") {
        return type + km::Tr("installiert") + " " + Printable(line.Date) +
               Printable(FromWhere(line));
    }
    if (line.Outcome == "current") {
        return type + km::Tr("aktuell") +
               (line.Date.empty() ? std::string() : " (" + Printable(line.Date) + ")");
    }
    if (line.Outcome == "stopped") {
        return type + km::Tr("abgebrochen");
    }
    if (line.Outcome == "held") {
        return type + km::Tr("zurückgehalten") +
               (line.Date.empty() ? std::string() : " (" + Printable(line.Date) + ")");
    }
    if (line.Outcome == "not yet") {
        return type + km::Tr("noch nicht") + " " + Printable(line.Offered) + ": " +
               TimingText(line.Timing);
    }
    if (line.Outcome == "deferred") {
        return type + km::Tr("dem Fenster überlassen") + " (" + Printable(line.Url) + ")";
    }
    if (line.Outcome == "rolled back") {
        return type + km::Tr("zurückgenommen") + " (" + std::to_string(line.Code) + ")" +
               (line.Text.empty() ? std::string() : ": " + Printable(line.Text));
    }
    return type + km::Tr("fehlgeschlagen") + " (" + std::to_string(line.Code) + ")" +
           (line.Text.empty() ? std::string() : ": " + Printable(line.Text)) +
           Printable(FromWhere(line));
}

}  // namespace

std::string OutcomeLine(const TTypeLine& line) {
    return OutcomeOnly(line) +
           (line.Warning.empty()
                ? std::string()
                : "\n" + line.Type + ": " + km::Tr("Warnung: ") + Printable(line.Warning));
}

std::string TypeJson(const TTypeLine& line) {
    return "{\"type\":" + JsonString(line.Type) + ",\"outcome\":" + JsonString(line.Outcome) +
           ",\"code\":" + std::to_string(line.Code) +
           ",\"installed\":" + (line.Installed ? "true" : "false") +
           ",\"date\":" + JsonString(line.Date) + ",\"problem\":" + JsonString(line.Problem) +
           ",\"text\":" + JsonString(line.Text) + ",\"url\":" + JsonString(line.Url) +
           ",\"source\":" + JsonString(line.Source) + ",\"package\":" + JsonString(line.Package) +
           ",\"deltaNotUsed\":" + JsonString(line.DeltaNotUsed) +
           ",\"warning\":" + JsonString(line.Warning) + TimingJson(line.Timing) + "}";
}

std::string ResultMeaning(const qb::TRunReport& report) {
    if (report.RunCode == -1) {
        return km::Tr("ein Fehler hat den Lauf beendet");
    }
    if (report.RunCode == qb::kAnotherUpdateHoldsTheProduct) {
        return km::Tr("eine andere Aktualisierung hielt das Produkt");
    }
    const int32_t code = qb::CombinedResultCode(report);
    // Every type failed alike (no descriptor, or one refused): said once.
    if (!report.Types.empty() &&
        std::all_of(report.Types.begin(), report.Types.end(), [&](const qb::TTypeReport& type) {
            return type.Code() == report.Types.front().Code() &&
                   (type.Code() == -4 || type.Code() == -5);
        })) {
        return CodeMeaning(report.Types.front().Code());
    }
    std::string meaning;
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
            meaning += (meaning.empty() ? "" : "; ") + type.Type + ": " + CodeMeaning(type.Code());
        }
    }
    // A type that failed before the last two is named all the same.
    std::string others;
    for (const qb::TTypeReport* type : FailedTypes(report)) {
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
    return FollowUpLine(followUp);
}

std::string ResultLine(const qb::TRunReport& report) {
    const bool ownText = report.RunCode != 0 && !report.Problem.Empty();
    return km::Tr("Ergebnis: ") + std::to_string(qb::CombinedResultCode(report)) + " (" +
           ResultMeaning(report) + ")" +
           (ownText ? ": " + Printable(qb::ProblemText(report.Problem)) : std::string()) + "\n";
}

std::string CheckLine(const qb::TSelfCheck& check, bool afterRollback) {
    const std::string what = afterRollback ? km::Tr("Selbstprüfung der wiederhergestellten Version")
                                           : km::Tr("Selbstprüfung");
    if (!check.Ran) {
        return what + ": " + km::Tr("nicht ausgeführt") + ": " +
               Printable(qb::ProblemText(check.Problem)) + "\n";
    }
    return what + ": " + (check.Passed ? km::Tr("bestanden") : km::Tr("fehlgeschlagen")) + "\n";
}

std::string RunTail(const qb::TRunReport& report, const std::optional<TFollowUpResult>& followUp) {
    return (followUp ? FollowUpText(*followUp) : std::string()) + ResultLine(report);
}

std::string RunJson(const qb::TRunReport& report, const std::optional<TFollowUpResult>& followUp) {
    std::string json = "{\"types\":[";
    std::string failed;
    for (size_t i = 0; i < report.Types.size(); ++i) {
        json += std::string(i > 0 ? "," : "") + TypeJson(LineOf(report.Types[i]));
    }
    for (const qb::TTypeReport* type : FailedTypes(report)) {
        failed += std::string(failed.empty() ? "" : ",") + JsonString(type->Type);
    }
    json += "],\"result\":" + std::to_string(qb::CombinedResultCode(report)) +
            ",\"meaning\":" + JsonString(ResultMeaning(report)) + ",\"failed\":[" + failed +
            "],\"stopped\":" + (report.Stopped ? "true" : "false") +
            ",\"text\":" + JsonString(qb::ProblemText(report.Problem)) +
            ",\"followUp\":" + JsonString(followUp ? followUp->Command : "");
    // Only where the descriptor named a check and the run installed
    // something for it to judge.
    if (report.Check.Ran || !report.Check.Problem.Empty()) {
        json += ",\"check\":" + CheckJson(report.Check);
    }
    if (report.Recheck.Ran || !report.Recheck.Problem.Empty()) {
        json += ",\"recheck\":" + CheckJson(report.Recheck);
    }
    if (followUp) {
        json += ",\"followUpExit\":" +
                (followUp->ExitCode ? std::to_string(*followUp->ExitCode) : std::string("null")) +
                ",\"followUpProblem\":" + JsonString(followUp->Problem);
    }
    return json + "}\n";
}

std::string CheckText(const qb::TUpdateCheck& check) {
    if (check.Stopped) {
        return km::Tr("abgebrochen") + "\n";
    }
    if (!check.HaveDescriptor) {
        return km::Tr("keine Aktualisierungsbeschreibung: ") +
               Printable(qb::ProblemText(check.Problem)) + "\n";
    }
    std::string text;
    for (const qb::TTypeOffer& offer : check.Types) {
        text += offer.Type + ": " + km::Tr("eingetragen ") +
                (offer.Recorded.empty() ? "-" : Printable(offer.Recorded)) + ", " +
                km::Tr("angeboten ") + (offer.Offered.empty() ? "-" : Printable(offer.Offered)) +
                ", " +
                (offer.Held          ? km::Tr("zurückgehalten")
                 : offer.Waiting     ? km::Tr("wartet")
                 : !offer.Timing.Due ? km::Tr("noch nicht") + ": " + TimingText(offer.Timing)
                                     : km::Tr("aktuell")) +
                "\n";
    }
    return text;
}

std::string CheckJson(const qb::TUpdateCheck& check) {
    std::string json = "{\"descriptor\":" + std::string(check.HaveDescriptor ? "true" : "false") +
                       ",\"stopped\":" + (check.Stopped ? "true" : "false") +
                       ",\"problem\":" + JsonString(qb::ProblemText(check.Problem)) +
                       ",\"types\":[";
    for (size_t i = 0; i < check.Types.size(); ++i) {
        const qb::TTypeOffer& o = check.Types[i];
        json +=
            std::string(i > 0 ? "," : "") + "{\"type\":" + JsonString(o.Type) +
            ",\"recorded\":" + JsonString(o.Recorded) + ",\"offered\":" + JsonString(o.Offered) +
            ",\"waiting\":" + (o.Waiting ? "true" : "false") + (o.Held ? ",\"held\":true" : "") +
            (o.Timing.Due ? "" : ",\"notYet\":true" + TimingJson(o.Timing)) + "}";
    }
    return json + "]}\n";
}

std::string ExportText(const qb::TExportReport& report, const std::string& dir) {
    std::string text;
    for (const qb::TExportReport::TPackage& package : report.Packages) {
        text += package.Type + ": " + Printable(package.File) + " (" +
                km::TrArgs("%s Bytes, von %s",
                           {std::to_string(package.Size), qb::PackageSourceName(package.Source)}) +
                ")\n";
    }
    if (report.Stopped) {
        return text + km::TrArgs("Export abgebrochen; %s ist nicht vollständig", {Printable(dir)}) +
               "\n";
    }
    if (!report.Problem.Empty()) {
        return text + km::Tr("Export fehlgeschlagen: ") +
               Printable(qb::ProblemText(report.Problem)) + "\n";
    }
    return text +
           (report.Signature ? km::TrArgs("exportiert nach %s, mit der Signatur der Beschreibung",
                                          {Printable(dir)})
                             : km::TrArgs("exportiert nach %s, ohne Signatur", {Printable(dir)})) +
           "\n";
}

std::string ExportJson(const qb::TExportReport& report, const std::string& dir) {
    std::string json = "{\"dir\":" + JsonString(dir) + ",\"packages\":[";
    for (size_t i = 0; i < report.Packages.size(); ++i) {
        const qb::TExportReport::TPackage& package = report.Packages[i];
        json += std::string(i > 0 ? "," : "") + "{\"type\":" + JsonString(package.Type) +
                ",\"file\":" + JsonString(package.File) +
                ",\"size\":" + std::to_string(package.Size) +
                ",\"source\":" + JsonString(qb::PackageSourceName(package.Source)) + "}";
    }
    return json + "],\"signature\":" + (report.Signature ? "true" : "false") +
           ",\"stopped\":" + (report.Stopped ? "true" : "false") +
           ",\"problem\":" + JsonString(qb::ProblemName(report.Problem.Id)) +
           ",\"text\":" + JsonString(qb::ProblemText(report.Problem)) + "}\n";
}

}  // namespace qbupdate
