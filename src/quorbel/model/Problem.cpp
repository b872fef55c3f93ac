/*
 * Keeps one row per problem id: its stable name, a count, how its text is formed, and its German
 * text, which doubles as the catalogue key. From that row, Compose builds a problem's message,
 * either translated or left in German. ProblemText and ProblemTextGerman both go through Compose.
 * A Causes row composes each nested problem by the same rule, so a problem can carry the problems
 * behind it. A static_assert ties the table to the enum's order, which lets ProblemRow index by id
 * directly, while ProblemIdNamed finds an id from its name by search.
 */
#include "quorbel/model/Problem.h"

#include <iterator>

#include "common/base/Translate.h"

namespace qb {
namespace {

// The German texts are the catalogue's keys (po/*.po): a text changed here
// is a text no catalogue translates until it is translated again.
constexpr TProblemRow kProblems[] = {
    {TProblemId::None, "", 0, TTextForm::Fill, ""},
    {TProblemId::Message, "error", 1, TTextForm::Verbatim, ""},
    {TProblemId::LibraryText, "library-error", 2, TTextForm::Library, ""},
    {TProblemId::AnotherUpdate, "locked", 1, TTextForm::Fill,
     km::TrNoop("Eine andere Aktualisierung dieses Produkts läuft noch (%s). "
                "Bitte versuchen Sie es später erneut."),
     km::TrNoop("Eine andere Aktualisierung dieses Produkts läuft noch. "
                "Bitte versuchen Sie es später erneut.")},
    {TProblemId::ElementNotSingleText, "descriptor-element", 1, TTextForm::Fill,
     km::TrNoop("Element \"%s\" enthält keinen einzelnen Textknoten")},
    {TProblemId::DescriptorNotSigned, "descriptor-not-signed", 0, TTextForm::Fill,
     km::TrNoop("Die Aktualisierungsbeschreibung ist nicht signiert.")},
    {TProblemId::DescriptorBadSignature, "descriptor-bad-signature", 0, TTextForm::Fill,
     km::TrNoop("Die Signatur der Aktualisierungsbeschreibung ist ungültig.")},
    {TProblemId::DescriptorNoPublished, "descriptor-no-published", 0, TTextForm::Fill,
     km::TrNoop("Die Aktualisierungsbeschreibung nennt keinen Veröffentlichungszeitpunkt.")},
    {TProblemId::DescriptorOlder, "descriptor-older", 0, TTextForm::Fill,
     km::TrNoop("Die Aktualisierungsbeschreibung ist älter als die zuletzt angenommene.")},
    {TProblemId::DescriptorNotYetValid, "descriptor-not-yet-valid", 0, TTextForm::Fill,
     km::TrNoop("Die Aktualisierungsbeschreibung ist erst ab einem späteren Zeitpunkt gültig.")},
    {TProblemId::ArchiveMissing, "archive-missing", 2, TTextForm::Fill,
     km::TrNoop("Das Paketarchiv %s fehlt oder kann nicht verwendet werden (%s).")},
    {TProblemId::PlaceFailed, "place-failed", 1, TTextForm::Fill,
     km::TrNoop("Das Paket konnte nicht an seinen Platz gebracht werden (%s).")},
    {TProblemId::NoDataFolder, "no-data-folder", 0, TTextForm::Fill,
     km::TrNoop("Für das Produkt ist kein Datenordner (DatabaseDir) eingetragen.")},
    {TProblemId::NoInstallFolder, "no-install-folder", 0, TTextForm::Fill,
     km::TrNoop("Für das Produkt ist kein Installationsordner (InstallDir) eingetragen.")},
    {TProblemId::FolderMissing, "folder-missing", 1, TTextForm::Fill,
     km::TrNoop("Der Ordner %s des Produkts fehlt.")},
    {TProblemId::DigestMismatch, "digest-mismatch", 3, TTextForm::Fill,
     km::TrNoop("Das Paket %s stimmt nicht mit seiner Prüfsumme überein (erwartet %s, "
                "erhalten %s).")},
    {TProblemId::FollowUpOutside, "follow-up-outside", 1, TTextForm::Appended,
     km::TrNoop("Das Installationspaket nennt ein Folgeprogramm außerhalb des Pakets: ")},
    {TProblemId::DownloadFailed, "download-failed", 2, TTextForm::Fill,
     km::TrNoop("Das Paket %s konnte nicht geladen werden: %s")},
    {TProblemId::DescriptorDownloadFailed, "descriptor-download-failed", 2, TTextForm::Fill,
     km::TrNoop("Die Aktualisierungsbeschreibung %s konnte nicht geladen werden: %s")},
    {TProblemId::PackageTooLarge, "package-too-large", 2, TTextForm::Fill,
     km::TrNoop("Das Paket %s ist größer als seine signierte Größe (%s Bytes).")},
    {TProblemId::Stopped, "stopped", 0, TTextForm::Fill,
     km::TrNoop("Die Aktualisierung wurde abgebrochen.")},
    {TProblemId::MediaNotSigned, "media-not-signed", 1, TTextForm::Fill,
     km::TrNoop("Der Datenträger %s wird nicht verwendet: Ohne Signaturschlüssel kann niemand "
                "prüfen, was er enthält.")},
    {TProblemId::DeltaBaseMissing, "delta-base-missing", 1, TTextForm::Fill,
     km::TrNoop("Die installierte Datei %s fehlt.")},
    {TProblemId::DeltaBaseChanged, "delta-base-changed", 1, TTextForm::Fill,
     km::TrNoop("Die installierte Datei %s wurde geändert.")},
    {TProblemId::DeltaOtherBase, "delta-other-base", 1, TTextForm::Fill,
     km::TrNoop("Das Delta setzt den Stand %s voraus.")},
    {TProblemId::DeltaUnusable, "delta-unusable", 1, TTextForm::Fill,
     km::TrNoop("Das Delta ist nicht verwendbar: %s")},
    {TProblemId::EverySourceFailed, "every-source-failed", 0, TTextForm::Causes,
     km::TrNoop("Keine Quelle lieferte das Paket:")},
    {TProblemId::PracticeSourceFailed, "practice-source-failed", 0, TTextForm::Causes,
     km::TrNoop("Die Paketquelle der Praxis lieferte das Paket nicht:")},
    {TProblemId::PracticeSourceInvalid, "practice-source-invalid", 1, TTextForm::Fill,
     km::TrNoop("Die Paketquelle der Praxis (PackageSource) ist keine http- oder https-Adresse "
                "und wird nicht verwendet: %s")},
    {TProblemId::CheckFailed, "check-failed", 2, TTextForm::Fill,
     km::TrNoop("Die Aktualisierung wurde zurückgenommen: Die Selbstprüfung des Produkts ist "
                "fehlgeschlagen (Status %s). %s")},
    {TProblemId::CheckTimedOut, "check-timed-out", 2, TTextForm::Fill,
     km::TrNoop("Die Aktualisierung wurde zurückgenommen: Die Selbstprüfung des Produkts endete "
                "nicht innerhalb von %s Sekunden. %s")},
    {TProblemId::CheckNotStarted, "check-not-started", 2, TTextForm::Fill,
     km::TrNoop("Die Aktualisierung wurde zurückgenommen: Die Selbstprüfung des Produkts (%s) "
                "konnte nicht gestartet werden: %s")},
    {TProblemId::RollbackBlocked, "rollback-blocked", 2, TTextForm::Fill,
     km::TrNoop("Eine begonnene Rücknahme von %s konnte noch nicht abgeschlossen werden (%s); "
                "bis dahin wird dieser Teil nicht aktualisiert.")},
    {TProblemId::RollbackKeptChanged, "rollback-kept-changed", 3, TTextForm::Fill,
     km::TrNoop("Die Version von %s, die als %s aufbewahrt wurde, ist nicht mehr so, wie sie seit "
                "%s aufbewahrt war; nichts wurde zurückgenommen.")},
    {TProblemId::RollbackInstalledChanged, "rollback-installed-changed", 4, TTextForm::Fill,
     km::TrNoop("%s enthält nicht mehr die Version %s, wie %s sie um %s installiert hat; nichts "
                "wurde zurückgenommen.")},
    {TProblemId::PracticeControlIgnored, "practice-control-ignored", 2, TTextForm::Fill,
     km::TrNoop("%s gehört der Praxis: qbupdate --practice verwenden (%s dieser Maschine gilt "
                "dafür nicht).")},
    {TProblemId::FolderChanged, "folder-changed", 4, TTextForm::Fill,
     km::TrNoop("Der gemeinsame Ordner %s enthält nicht mehr die Version %s, wie %s sie um %s "
                "installiert hat; sie wird neu installiert.")},
    {TProblemId::SettingNotUsed, "setting-not-used", 2, TTextForm::Fill,
     km::TrNoop(
         "Die Einstellung %s dieser Maschine („%s“) ist ungültig und wird nicht verwendet.")},
    {TProblemId::DescriptorExpired, "descriptor-expired", 1, TTextForm::Fill,
     km::TrNoop("Die Aktualisierungsbeschreibung ist abgelaufen (%s): Der Server liefert keine "
                "aktuelle Beschreibung.")},
    {TProblemId::DescriptorTooFewKeys, "descriptor-too-few-keys", 2, TTextForm::Fill,
     km::TrNoop("Die Aktualisierungsbeschreibung ist von %s der nötigen %s Schlüssel signiert.")},
    {TProblemId::CheckNotTrusted, "check-not-trusted", 1, TTextForm::Fill,
     km::TrNoop("Die Selbstprüfung des Produkts (%s) wurde nicht ausgeführt: Ein anderes Konto "
                "könnte das Programm geändert haben.")},
    {TProblemId::KeyListMissing, "key-list-missing", 1, TTextForm::Fill,
     km::TrNoop("Die Schlüsselliste %s fehlt auf dem Server.")},
    {TProblemId::KeyListOversized, "key-list-oversized", 1, TTextForm::Fill,
     km::TrNoop("Die Schlüsselliste %s ist zu groß und wird nicht gelesen.")},
    {TProblemId::KeyListMalformed, "key-list-malformed", 1, TTextForm::Fill,
     km::TrNoop("Die Schlüsselliste %s ist keine gültige Schlüsselliste.")},
    {TProblemId::KeyListVersionDown, "key-list-version-down", 3, TTextForm::Fill,
     km::TrNoop("Die Schlüsselliste %s hat die Version %s, älter als die erwartete Version %s; "
                "sie wird nicht angenommen.")},
    {TProblemId::KeyListSkipped, "key-list-skipped", 3, TTextForm::Fill,
     km::TrNoop("Die Schlüsselliste %s hat die Version %s und überspringt damit die Version %s; "
                "sie wird nicht angenommen.")},
    {TProblemId::KeyListBadSignature, "key-list-bad-signature", 1, TTextForm::Fill,
     km::TrNoop("Die Schlüsselliste %s ist nicht von genug Stammschlüsseln signiert; sie wird "
                "nicht angenommen.")},
    {TProblemId::KeyListDifferent, "key-list-different", 2, TTextForm::Fill,
     km::TrNoop("Die Schlüsselliste %s weicht von der vertrauten Version %s ab; sie wird nicht "
                "angenommen.")},
    {TProblemId::KeyListStepsLeft, "key-list-steps-left", 1, TTextForm::Fill,
     km::TrNoop("Die Schlüsselliste des Servers liegt mehr als 256 Versionen voraus; vertraut "
                "ist jetzt Version %s, die nächste Aktualisierung geht weiter.")},
    {TProblemId::NoKeyList, "no-key-list", 0, TTextForm::Fill,
     km::TrNoop("Es gibt keine vertraute Schlüsselliste: Keine Aktualisierungsbeschreibung wird "
                "angenommen.")},
    {TProblemId::KeyListExpired, "key-list-expired", 2, TTextForm::Fill,
     km::TrNoop("Die Schlüsselliste (Version %s) ist abgelaufen (%s): Keine "
                "Aktualisierungsbeschreibung wird angenommen.")},
    {TProblemId::DescriptorNoExpiry, "descriptor-no-expiry", 0, TTextForm::Fill,
     km::TrNoop("Die Aktualisierungsbeschreibung nennt kein Ablaufdatum.")},
};

// One row per id, in the ids' order, so that an id finds its row at once.
constexpr bool RowsInIdOrder() {
    // The row count must equal the number of ids from None to Last, so an id added to the enum
    // without a row, or a row without an id, stops the build.
    if (std::size(kProblems) != static_cast<size_t>(TProblemId::Last) + 1) {
        return false;
    }
    for (size_t i = 0; i < std::size(kProblems); ++i) {
        // Each row must sit at its id's index, so two swapped rows fail the build rather than
        // giving one problem another's text.
        if (kProblems[i].Id != static_cast<TProblemId>(i)) {
            return false;
        }
    }
    return true;
}
static_assert(RowsInIdOrder(), "kProblems needs exactly one row per TProblemId, in its order");

// A missing argument reads as empty, so a problem with fewer Args than its text has "%s" places
// leaves those places blank instead of reading past the vector.
std::string Arg(const TProblem& problem, size_t i) {
    return i < problem.Args.size() ? problem.Args[i] : std::string();
}

// Each "%s" of format takes the next argument.
std::string Fill(const std::string& format, const TProblem& problem) {
    std::string text;
    size_t next = 0;
    for (size_t i = 0; i < format.size(); ++i) {
        // compare with a length of 2 stops at the end of format, so a lone '%' at the very end is
        // copied as it is; only the exact pair "%s" is replaced, and "%d" passes through
        // unchanged.
        if (format.compare(i, 2, "%s") == 0) {
            text += Arg(problem, next++);
            // Skips the 's' so it is not copied. next takes the arguments in order: "%s of %s"
            // with Args {"a","b"} gives "a of b".
            ++i;
        } else {
            text += format[i];
        }
    }
    return text;
}

// The text as its row says; translate decides whether the catalogue is
// asked.
std::string Compose(const TProblem& problem, bool translate) {
    // ProblemRow returns a row for any id, including one out of range, so Compose always has a row
    // to work from.
    const TProblemRow& row = ProblemRow(problem.Id);
    // Only the table's texts go through km::Tr; arguments are filled in after translation, so an
    // argument is never looked up in the catalogue.
    const auto text = [&](const char* german) {
        return translate ? km::Tr(german) : std::string(german);
    };
    switch (row.Form) {
        case TTextForm::Fill: {
            // A row that has a GermanWithout text uses it when the first argument is empty:
            // AnotherUpdate with no Args gives the sentence without "(%s)".
            const bool without = row.GermanWithout != nullptr && Arg(problem, 0).empty();
            return Fill(text(without ? row.GermanWithout : row.German), problem);
        }
        case TTextForm::Verbatim:
            // Verbatim text is the first argument as given, left untranslated even when translate
            // is set.
            return Arg(problem, 0);
        case TTextForm::Library:
            // The first argument is itself used as the catalogue key, and the second is appended
            // untranslated.
            return (translate ? km::Tr(Arg(problem, 0)) : Arg(problem, 0)) + Arg(problem, 1);
        case TTextForm::Appended:
            // The first argument follows the row's text with nothing in between, which is why such
            // a German text ends with ": ".
            return text(row.German) + Arg(problem, 0);
        case TTextForm::Causes: {
            std::string causes = text(row.German);
            for (size_t i = 0; i < problem.Causes.size(); ++i) {
                // A single cause follows after a space, and two or more are numbered: a text "X:"
                // with causes A and B gives "X: (1) A (2) B". Each cause is composed recursively
                // with the same translate choice, so causes can nest, and with no causes only the
                // row's text remains.
                causes += (problem.Causes.size() > 1 ? " (" + std::to_string(i + 1) + ") " : " ") +
                          Compose(problem.Causes[i], translate);
            }
            return causes;
        }
    }
    // Reached only for a Form value outside the listed cases, which gives empty text.
    return {};
}

}  // namespace

const TProblemRow& ProblemRow(TProblemId id) {
    const auto at = static_cast<size_t>(id);
    // An id outside the table falls back to the None row rather than reading past the array.
    return at < std::size(kProblems) ? kProblems[at] : kProblems[0];
}

std::span<const TProblemRow> ProblemRows() {
    // The span views the static table, so it stays valid for the whole run.
    return kProblems;
}

std::string ProblemText(const TProblem& problem) {
    return Compose(problem, true);
}

std::string ProblemTextGerman(const TProblem& problem) {
    // Skips the catalogue at every level, nested causes included.
    return Compose(problem, false);
}

const char* ProblemName(TProblemId id) {
    return ProblemRow(id).Name;
}

std::optional<TProblemId> ProblemIdNamed(std::string_view name) {
    // A linear search over every row; a name has to match exactly, case included.
    for (const TProblemRow& row : ProblemRows()) {
        if (name == row.Name) {
            return row.Id;
        }
    }
    return std::nullopt;
}

}  // namespace qb
