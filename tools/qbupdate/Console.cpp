#include "Console.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "Journal.h"
#include "Report.h"
#include "common/base/Translate.h"

namespace qbupdate {
namespace {

std::string Size(int64_t bytes) {
    char text[32];
    if (bytes >= 1 << 20) {
        std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1 << 20));
    } else {
        std::snprintf(text, sizeof text, "%.0f KiB", static_cast<double>(bytes) / 1024);
    }
    return text;
}

}  // namespace

TConsole::TConsole(bool json) : fJson(json), fTerminal(::isatty(STDERR_FILENO) == 1) {}

void TConsole::TypeStarted(const std::string& type) {
    fDeltaTried = false;
    fType = type;
    fStart = std::chrono::steady_clock::now();
    fLastBytes = 0;
}

void TConsole::Expecting(int64_t total) {
    fTotal = total;
    fStart = std::chrono::steady_clock::now();
    fLastBytes = 0;
}

// On a terminal only: "patch    [#####-----]  48%  3.8 MiB of 8.0 MiB
// 1.2 MiB/s  0:03 left", or bytes and rate where the size is not known.
void TConsole::Received(int64_t bytes) {
    if (!fTerminal) {
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now - fLastDraw < std::chrono::milliseconds(200)) {
        return;
    }
    if (bytes < fLastBytes) {
        fStart = now;  // a download started again
    }
    const double seconds = std::chrono::duration<double>(now - fStart).count();
    const double rate = seconds > 0 ? static_cast<double>(bytes) / seconds : 0;
    std::string line = "\r" + fType + std::string(fType.size() < 8 ? 8 - fType.size() : 0, ' ');
    if (fTotal > 0) {
        const int64_t done = std::min(bytes, fTotal);
        const int percent = static_cast<int>(done * 100 / fTotal);
        std::string bar(20, '-');
        std::fill_n(bar.begin(), percent / 5, '#');
        char text[160];
        std::snprintf(text, sizeof text, " [%s] %3d%%  %s / %s  %s/s", bar.c_str(), percent,
                      Size(done).c_str(), Size(fTotal).c_str(),
                      Size(static_cast<int64_t>(rate)).c_str());
        line += text;
        if (rate > 0) {
            const auto left = static_cast<int64_t>(static_cast<double>(fTotal - done) / rate);
            std::snprintf(text, sizeof text, "  %lld:%02lld ", static_cast<long long>(left / 60),
                          static_cast<long long>(left % 60));
            line += text + km::Tr("übrig");
        }
    } else {
        line += " " + Size(bytes) + "  " + Size(static_cast<int64_t>(rate)) + "/s";
    }
    std::fprintf(stderr, "%-78s", line.c_str());
    std::fflush(stderr);
    fDrawn = true;
    fLastDraw = now;
    fLastBytes = bytes;
}

void TConsole::WaitingForLock(const std::string& holder) {
    Say(km::TrArgs("warte, bis eine andere Aktualisierung dieses Produkts endet (%s)",
                   {holder.empty() ? km::Tr("Halter unbekannt") : Printable(holder)}));
}

void TConsole::EndingLockHolder(const std::string& holder) {
    Say(
        km::TrArgs("%s, ein Prozess eines anderen Kontos, hielt die Sperre dieses "
                   "Produkts die ganze Wartezeit; er wird beendet",
                   {Printable(holder)}));
}

// Where a package comes from is said unless it is the vendor's server for
// a whole package, as ever; once a delta was tried, every source is said.
void TConsole::FetchingFrom(const std::string& type, qb::TPackageSource source, bool delta) {
    fDeltaTried = fDeltaTried || delta;
    // Progress, as the bar: the type's line says where the package came from.
    if (!fTerminal || (source == qb::TPackageSource::Server && !fDeltaTried)) {
        return;
    }
    Clear();
    const std::string from = qb::PackageSourceName(source);
    std::fprintf(
        stderr, "%s: %s\n", type.c_str(),
        (delta ? km::TrArgs("lade das Delta von %s", {from}) : km::TrArgs("lade von %s", {from}))
            .c_str());
}

void TConsole::TypeEnded(const qb::TTypeReport& report) {
    Clear();
    // What the run warns of for the type: on standard error, in every mode,
    // once (a type taken back ends a second time).
    if (report.Outcome() != qb::TOutcome::RolledBack) {
        for (const qb::TProblem& warning : report.Warnings) {
            Say(Printable(qb::ProblemText(warning)));
        }
    }
    if (fJson) {
        return;
    }
    // Without a descriptor every type fails alike (a wrong --from folder,
    // an old stick, a server that is down): said once, at the end.
    const qb::TOutcome outcome = report.Outcome();
    if (outcome == qb::TOutcome::NoDescriptor || outcome == qb::TOutcome::Refused) {
        fHeld.push_back(report);
        return;
    }
    EmitOutcome(report, OutcomeLine(report));
}

void TConsole::EmitOutcome(const qb::TTypeReport& report, const std::string& line) {
    // A release taken back is a warning (an error where nothing is
    // installed at all), never the quiet line of a current type.
    const int priority = qb::TypeFailed(report)                         ? 3
                         : report.Outcome() == qb::TOutcome::TakenBack  ? 4
                         : report.Outcome() == qb::TOutcome::RolledBack ? 3
                                                                        : 6;
    Emit(line + "\n", OutcomeMessageId(report.Outcome()), priority,
         {{"QBUPDATE_TYPE", report.Type},
          {"QBUPDATE_OUTCOME", qb::OutcomeName(report.Outcome())},
          {"QBUPDATE_CODE", std::to_string(report.Code())},
          {"QBUPDATE_DATE", report.Date},
          {"QBUPDATE_OFFERED", report.Offered}});
}

void TConsole::Checked(const qb::TSelfCheck& check, bool afterRollback) {
    Clear();
    if (!fJson) {
        Emit(CheckLine(check, afterRollback), kSelfCheckId, check.Passed ? 6 : 3,
             {{"QBUPDATE_CHECK", check.Ran ? (check.Passed ? "passed" : "failed") : "not-run"}});
    }
}

void TConsole::ExpiredMediaUsed(const std::string& expires) {
    Say(
        km::TrArgs("die Beschreibung der Medien ist am %s abgelaufen; sie wird verwendet, "
                   "wie --max-age erlaubt",
                   {Printable(expires)}));
}

void TConsole::KeyListRefused(const qb::TProblem& problem) {
    Say(Printable(qb::ProblemText(problem)));
}

void TConsole::Say(const std::string& text) {
    Clear();
    std::fprintf(stderr, "qbupdate: %s\n", text.c_str());
}

void TConsole::Flush() {
    while (!fHeld.empty()) {
        qb::TTypeReport line = fHeld.front();
        std::vector<qb::TTypeReport> rest;
        for (size_t i = 1; i < fHeld.size(); ++i) {
            const qb::TTypeReport& other = fHeld[i];
            if (other.Code() == line.Code() && other.Problem == line.Problem) {
                line.Type += ", " + other.Type;
            } else {
                rest.push_back(other);
            }
        }
        EmitOutcome(fHeld.front(), OutcomeLine(line));
        fHeld = std::move(rest);
    }
}

void TConsole::Clear() {
    if (fDrawn) {
        std::fprintf(stderr, "\r%78s\r", "");
        fDrawn = false;
    }
}

}  // namespace qbupdate
