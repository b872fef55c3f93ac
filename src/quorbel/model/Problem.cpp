#include "quorbel/model/Problem.h"

#include "common/base/Translate.h"

namespace qb {
namespace {

// The German text of each problem with "%s" for its arguments, in order.
const char* GermanFormat(TProblemId id) {
    switch (id) {
        case TProblemId::None:
        case TProblemId::Message:
        case TProblemId::LibraryText:
            return "";
        case TProblemId::AnotherUpdate:
            return km::TrNoop(
                "Eine andere Aktualisierung dieses Produkts läuft noch. "
                "Bitte versuchen Sie es später erneut.");
        case TProblemId::ElementNotSingleText:
            return km::TrNoop("Element \"%s\" enthält keinen einzelnen Textknoten");
        case TProblemId::DescriptorNotSigned:
            return km::TrNoop("Die Aktualisierungsbeschreibung ist nicht signiert.");
        case TProblemId::DescriptorBadSignature:
            return km::TrNoop("Die Signatur der Aktualisierungsbeschreibung ist ungültig.");
        case TProblemId::DescriptorNoPublished:
            return km::TrNoop(
                "Die Aktualisierungsbeschreibung nennt keinen Veröffentlichungszeitpunkt.");
        case TProblemId::DescriptorOlder:
            return km::TrNoop(
                "Die Aktualisierungsbeschreibung ist älter als die zuletzt angenommene.");
        case TProblemId::DescriptorNotYetValid:
            return km::TrNoop(
                "Die Aktualisierungsbeschreibung ist erst ab einem späteren Zeitpunkt gültig.");
        case TProblemId::ArchiveMissing:
            return km::TrNoop("Das Paketarchiv %s fehlt oder kann nicht verwendet werden (%s).");
        case TProblemId::PlaceFailed:
            return km::TrNoop("Das Paket konnte nicht an seinen Platz gebracht werden (%s).");
        case TProblemId::NoDataFolder:
            return km::TrNoop("Für das Produkt ist kein Datenordner (DatabaseDir) eingetragen.");
        case TProblemId::NoInstallFolder:
            return km::TrNoop(
                "Für das Produkt ist kein Installationsordner (InstallDir) eingetragen.");
        case TProblemId::FolderMissing:
            return km::TrNoop("Der Ordner %s des Produkts fehlt.");
        case TProblemId::DigestMismatch:
            return km::TrNoop(
                "Das Paket %s stimmt nicht mit seiner Prüfsumme überein (erwartet %s, "
                "erhalten %s).");
        case TProblemId::FollowUpOutside:
            return km::TrNoop(
                "Das Installationspaket nennt ein Folgeprogramm außerhalb des Pakets: ");
        case TProblemId::DownloadFailed:
            return km::TrNoop("Das Paket %s konnte nicht geladen werden: %s");
        case TProblemId::DescriptorDownloadFailed:
            return km::TrNoop("Die Aktualisierungsbeschreibung %s konnte nicht geladen werden: %s");
        case TProblemId::PackageTooLarge:
            return km::TrNoop("Das Paket %s ist größer als seine signierte Größe (%s Bytes).");
        case TProblemId::Stopped:
            return km::TrNoop("Die Aktualisierung wurde abgebrochen.");
        case TProblemId::MediaNotSigned:
            return km::TrNoop(
                "Der Datenträger %s wird nicht verwendet: Ohne Signaturschlüssel kann niemand "
                "prüfen, was er enthält.");
        case TProblemId::DeltaBaseMissing:
            return km::TrNoop("Die installierte Datei %s fehlt.");
        case TProblemId::DeltaBaseChanged:
            return km::TrNoop("Die installierte Datei %s wurde geändert.");
        case TProblemId::DeltaOtherBase:
            return km::TrNoop("Das Delta setzt den Stand %s voraus.");
        case TProblemId::DeltaUnusable:
            return km::TrNoop("Das Delta ist nicht verwendbar: %s");
        case TProblemId::EverySourceFailed:
            return km::TrNoop("Keine Quelle lieferte das Paket:");
        case TProblemId::PracticeSourceFailed:
            return km::TrNoop("Die Paketquelle der Praxis lieferte das Paket nicht:");
        case TProblemId::PracticeSourceInvalid:
            return km::TrNoop(
                "Die Paketquelle der Praxis (PackageSource) ist keine http- oder https-Adresse "
                "und wird nicht verwendet: %s");
        case TProblemId::CheckFailed:
            return km::TrNoop(
                "Die Aktualisierung wurde zurückgenommen: Die Selbstprüfung des Produkts ist "
                "fehlgeschlagen (Status %s). %s");
        case TProblemId::CheckTimedOut:
            return km::TrNoop(
                "Die Aktualisierung wurde zurückgenommen: Die Selbstprüfung des Produkts endete "
                "nicht innerhalb von %s Sekunden. %s");
        case TProblemId::CheckNotStarted:
            return km::TrNoop(
                "Die Aktualisierung wurde zurückgenommen: Die Selbstprüfung des Produkts (%s) "
                "konnte nicht gestartet werden: %s");
        case TProblemId::RollbackBlocked:
            return km::TrNoop(
                "Eine begonnene Rücknahme von %s konnte noch nicht abgeschlossen werden (%s); "
                "bis dahin wird dieser Teil nicht aktualisiert.");
        case TProblemId::RollbackKeptChanged:
            return km::TrNoop(
                "Die Version von %s, die als %s aufbewahrt wurde, ist nicht mehr so, wie sie seit "
                "%s aufbewahrt war; nichts wurde zurückgenommen.");
        case TProblemId::RollbackInstalledChanged:
            return km::TrNoop(
                "%s enthält nicht mehr die Version %s, wie %s sie um %s installiert hat; nichts "
                "wurde zurückgenommen.");
        case TProblemId::PracticeControlIgnored:
            return km::TrNoop(
                "%s gehört der Praxis: qbupdate --practice verwenden (%s dieser Maschine gilt "
                "dafür nicht).");
        case TProblemId::SettingNotUsed:
            return km::TrNoop(
                "Die Einstellung %s dieser Maschine („%s“) ist ungültig und wird nicht verwendet.");
        case TProblemId::FolderChanged:
            return km::TrNoop(
                "Der gemeinsame Ordner %s enthält nicht mehr die Version %s, wie %s sie um %s "
                "installiert hat; sie wird neu installiert.");
        case TProblemId::DescriptorExpired:
            return km::TrNoop(
                "Die Aktualisierungsbeschreibung ist abgelaufen (%s): Der Server liefert keine "
                "aktuelle Beschreibung.");
        case TProblemId::DescriptorTooFewKeys:
            return km::TrNoop(
                "Die Aktualisierungsbeschreibung ist von %s der nötigen %s Schlüssel signiert.");
        case TProblemId::CheckNotTrusted:
            return km::TrNoop(
                "Die Selbstprüfung des Produkts (%s) wurde nicht ausgeführt: Ein anderes Konto "
                "könnte das Programm geändert haben.");
        case TProblemId::KeyListMissing:
            return km::TrNoop("Die Schlüsselliste %s fehlt auf dem Server.");
        case TProblemId::KeyListOversized:
            return km::TrNoop("Die Schlüsselliste %s ist zu groß und wird nicht gelesen.");
        case TProblemId::KeyListMalformed:
            return km::TrNoop("Die Schlüsselliste %s ist keine gültige Schlüsselliste.");
        case TProblemId::KeyListVersionDown:
            return km::TrNoop(
                "Die Schlüsselliste %s hat die Version %s, älter als die erwartete Version %s; "
                "sie wird nicht angenommen.");
        case TProblemId::KeyListSkipped:
            return km::TrNoop(
                "Die Schlüsselliste %s hat die Version %s und überspringt damit die Version %s; "
                "sie wird nicht angenommen.");
        case TProblemId::KeyListBadSignature:
            return km::TrNoop(
                "Die Schlüsselliste %s ist nicht von genug Stammschlüsseln signiert; sie wird "
                "nicht angenommen.");
        case TProblemId::KeyListDifferent:
            return km::TrNoop(
                "Die Schlüsselliste %s weicht von der vertrauten Version %s ab; sie wird nicht "
                "angenommen.");
        case TProblemId::KeyListStepsLeft:
            return km::TrNoop(
                "Die Schlüsselliste des Servers liegt mehr als 256 Versionen voraus; vertraut "
                "ist jetzt Version %s, die nächste Aktualisierung geht weiter.");
        case TProblemId::NoKeyList:
            return km::TrNoop(
                "Es gibt keine vertraute Schlüsselliste: Keine Aktualisierungsbeschreibung wird "
                "angenommen.");
        case TProblemId::KeyListExpired:
            return km::TrNoop(
                "Die Schlüsselliste (Version %s) ist abgelaufen (%s): Keine "
                "Aktualisierungsbeschreibung wird angenommen.");
        case TProblemId::DescriptorNoExpiry:
            return km::TrNoop("Die Aktualisierungsbeschreibung nennt kein Ablaufdatum.");
    }
    return "";
}

std::string Arg(const TProblem& problem, size_t i) {
    return i < problem.Args.size() ? problem.Args[i] : std::string();
}

// The text with "%s" filled in; translate decides whether the catalogue is
// asked.
std::string Compose(const TProblem& problem, bool translate) {
    switch (problem.Id) {
        case TProblemId::None:
            return {};
        case TProblemId::Message:
            return Arg(problem, 0);
        case TProblemId::LibraryText:
            return (translate ? km::Tr(Arg(problem, 0)) : Arg(problem, 0)) + Arg(problem, 1);
        case TProblemId::AnotherUpdate:
            // The holder is named where it is known.
            if (!Arg(problem, 0).empty()) {
                const char* format = km::TrNoop(
                    "Eine andere Aktualisierung dieses Produkts läuft noch (%s). "
                    "Bitte versuchen Sie es später erneut.");
                const std::string text = translate ? km::Tr(format) : format;
                const size_t at = text.find("%s");
                return at == std::string::npos
                           ? text
                           : text.substr(0, at) + Arg(problem, 0) + text.substr(at + 2);
            }
            break;
        case TProblemId::FollowUpOutside:
            // The program's name follows the sentence, as it always did.
            return (translate ? km::Tr(GermanFormat(problem.Id)) : GermanFormat(problem.Id)) +
                   Arg(problem, 0);
        case TProblemId::EverySourceFailed:
        case TProblemId::PracticeSourceFailed: {
            // Each cause numbered, in the order the sources were tried.
            std::string text =
                translate ? km::Tr(GermanFormat(problem.Id)) : GermanFormat(problem.Id);
            for (size_t i = 0; i < problem.Causes.size(); ++i) {
                text += (problem.Causes.size() > 1 ? " (" + std::to_string(i + 1) + ") " : " ") +
                        Compose(problem.Causes[i], translate);
            }
            return text;
        }
        default:
            break;
    }
    const std::string format =
        translate ? km::Tr(GermanFormat(problem.Id)) : GermanFormat(problem.Id);
    std::string text;
    size_t next = 0;
    for (size_t i = 0; i < format.size(); ++i) {
        if (format.compare(i, 2, "%s") == 0) {
            text += Arg(problem, next++);
            ++i;
        } else {
            text += format[i];
        }
    }
    return text;
}

}  // namespace

std::string ProblemText(const TProblem& problem) {
    return Compose(problem, true);
}

std::string ProblemTextGerman(const TProblem& problem) {
    return Compose(problem, false);
}

const char* ProblemName(TProblemId id) {
    switch (id) {
        case TProblemId::None:
            return "";
        case TProblemId::Message:
            return "error";
        case TProblemId::LibraryText:
            return "library-error";
        case TProblemId::AnotherUpdate:
            return "locked";
        case TProblemId::ElementNotSingleText:
            return "descriptor-element";
        case TProblemId::DescriptorNotSigned:
            return "descriptor-not-signed";
        case TProblemId::DescriptorBadSignature:
            return "descriptor-bad-signature";
        case TProblemId::DescriptorNoPublished:
            return "descriptor-no-published";
        case TProblemId::DescriptorOlder:
            return "descriptor-older";
        case TProblemId::DescriptorNotYetValid:
            return "descriptor-not-yet-valid";
        case TProblemId::ArchiveMissing:
            return "archive-missing";
        case TProblemId::PlaceFailed:
            return "place-failed";
        case TProblemId::NoDataFolder:
            return "no-data-folder";
        case TProblemId::NoInstallFolder:
            return "no-install-folder";
        case TProblemId::FolderMissing:
            return "folder-missing";
        case TProblemId::DigestMismatch:
            return "digest-mismatch";
        case TProblemId::FollowUpOutside:
            return "follow-up-outside";
        case TProblemId::DownloadFailed:
            return "download-failed";
        case TProblemId::PackageTooLarge:
            return "package-too-large";
        case TProblemId::DescriptorDownloadFailed:
            return "descriptor-download-failed";
        case TProblemId::Stopped:
            return "stopped";
        case TProblemId::MediaNotSigned:
            return "media-not-signed";
        case TProblemId::DeltaBaseMissing:
            return "delta-base-missing";
        case TProblemId::DeltaBaseChanged:
            return "delta-base-changed";
        case TProblemId::DeltaOtherBase:
            return "delta-other-base";
        case TProblemId::DeltaUnusable:
            return "delta-unusable";
        case TProblemId::EverySourceFailed:
            return "every-source-failed";
        case TProblemId::PracticeSourceFailed:
            return "practice-source-failed";
        case TProblemId::PracticeSourceInvalid:
            return "practice-source-invalid";
        case TProblemId::CheckFailed:
            return "check-failed";
        case TProblemId::CheckTimedOut:
            return "check-timed-out";
        case TProblemId::CheckNotStarted:
            return "check-not-started";
        case TProblemId::CheckNotTrusted:
            return "check-not-trusted";
        case TProblemId::DescriptorExpired:
            return "descriptor-expired";
        case TProblemId::RollbackBlocked:
            return "rollback-blocked";
        case TProblemId::RollbackKeptChanged:
            return "rollback-kept-changed";
        case TProblemId::RollbackInstalledChanged:
            return "rollback-installed-changed";
        case TProblemId::PracticeControlIgnored:
            return "practice-control-ignored";
        case TProblemId::FolderChanged:
            return "folder-changed";
        case TProblemId::SettingNotUsed:
            return "setting-not-used";
        case TProblemId::DescriptorTooFewKeys:
            return "descriptor-too-few-keys";
        case TProblemId::KeyListMissing:
            return "key-list-missing";
        case TProblemId::KeyListOversized:
            return "key-list-oversized";
        case TProblemId::KeyListMalformed:
            return "key-list-malformed";
        case TProblemId::KeyListVersionDown:
            return "key-list-version-down";
        case TProblemId::KeyListSkipped:
            return "key-list-skipped";
        case TProblemId::KeyListBadSignature:
            return "key-list-bad-signature";
        case TProblemId::KeyListDifferent:
            return "key-list-different";
        case TProblemId::KeyListStepsLeft:
            return "key-list-steps-left";
        case TProblemId::NoKeyList:
            return "no-key-list";
        case TProblemId::KeyListExpired:
            return "key-list-expired";
        case TProblemId::DescriptorNoExpiry:
            return "descriptor-no-expiry";
    }
    return "";
}

std::optional<TProblemId> ProblemIdNamed(std::string_view name) {
    for (int i = 0; i <= static_cast<int>(TProblemId::Last); ++i) {
        const auto id = static_cast<TProblemId>(i);
        if (name == ProblemName(id)) {
            return id;
        }
    }
    return std::nullopt;
}

}  // namespace qb
