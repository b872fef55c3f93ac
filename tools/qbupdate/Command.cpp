#include "Command.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <set>

#include "CommandLine.h"
#include "Console.h"
#include "FollowUpRun.h"
#include "Journal.h"
#include "KeptVersions.h"
#include "Metrics.h"
#include "PracticeView.h"
#include "Report.h"
#include "Status.h"
#include "common/base/KmDebug.h"
#include "common/base/MessageCatalogue.h"
#include "common/base/TextUtil.h"
#include "common/base/Translate.h"
#include "common/crypto/Crypto.h"
#include "common/files/ExecuteFile.h"
#include "common/files/Trash.h"
#include "common/registry/KmRegistry.h"
#include "quorbel/descriptor/KeyListFetch.h"
#include "quorbel/install/KeptVersion.h"
#include "quorbel/integrity/DescriptorSignature.h"
#include "quorbel/integrity/PublishedTime.h"
#include "quorbel/model/PracticeControl.h"
#include "quorbel/model/Product.h"
#include "quorbel/model/ProductFolders.h"
#include "quorbel/model/UpdateTypes.h"
#include "quorbel/run/MediaExport.h"
#include "quorbel/run/PracticeStatus.h"
#include "quorbel/run/UpdateCheck.h"
#include "quorbel/run/UpdateRun.h"

namespace qbupdate {
namespace {

volatile std::sig_atomic_t gStopSignal = 0;

void OnStopSignal(int signal) {
    gStopSignal = signal;
}

void InstallStopHandlers() {
    struct sigaction action {};
    action.sa_handler = &OnStopSignal;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
    // A terminal that closes (ssh -t host sudo qbupdate) stops the run the
    // way Ctrl-C does, instead of killing it wherever it stands.
    ::sigaction(SIGHUP, &action, nullptr);
}

void OnBrokenPipe(int) {}

// A reader that goes early (qbupdate | head -1) ends only the output: the
// write fails with EPIPE and the run goes on to its end and its record. A
// handler rather than SIG_IGN, so that the programs the run starts get the
// usual disposition back when they are executed.
void OutliveClosedOutput() {
    struct sigaction action {};
    action.sa_handler = &OnBrokenPipe;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGPIPE, &action, nullptr);
}

// QBUPDATE_DEBUG set to anything but "" or "0", as /etc/default/qbupdate
// does for the service.
bool DebugAskedByEnvironment() {
    const char* value = std::getenv("QBUPDATE_DEBUG");
    return value != nullptr && *value != 0 && std::string(value) != "0";
}

qb::TRunRequest Request(const TOptions& options) {
    qb::TRunRequest request;
    request.InstallerMode = true;
    request.Project = qb::kInstallerProject;
    request.DeferInstall = !options.FollowUp;
    request.Settings.RunTimeLimit = options.Timeout;
    request.Settings.UserAgent = "qbupdate/" + qb::ProgramVersion();
    request.MediaDir = options.MediaDir;
    request.AllowUnsignedMedia = options.AllowUnsignedMedia;
    request.Settings.MediaMaxAge = std::chrono::hours(24) * options.MaxAgeDays;
    // The service's CacheDirectory= (systemd names it here): a download a
    // stop ended is continued by the next night's run, though the service's
    // temporary folder goes with every run.
    if (const char* cache = std::getenv("CACHE_DIRECTORY"); cache != nullptr) {
        const std::string first(cache);
        request.KeptDownloadsDir = first.substr(0, first.find(':'));
    }
    // What unchecked media bring is never started as root: their install
    // package is left for the window, which takes it from the server.
    if (!options.MediaDir.empty() && request.Settings.PublicKeys.empty() &&
        request.Settings.RootKeys.empty() && ::geteuid() == 0) {
        request.DeferInstall = true;
    }
    return request;
}

// What the build trusts: its server and its keys; with root keys, the key
// list trusted now and its online keys.
int Version() {
    std::printf("qbupdate %s\nserver %s\n", qb::ProgramVersion().c_str(),
                qb::DefaultConfigServerRoot().c_str());
    const std::vector<std::string> keys = qb::DecodePublicKeys(qb::DefaultUpdatePublicKeys());
    const std::vector<std::string> roots = qb::DecodePublicKeys(qb::DefaultRootKeys());
    const qb::TKeyList list =
        roots.empty() ? qb::TKeyList()
                      : qb::TrustedKeyList(qb::RealWorld().Settings, qb::kInstallerProject, roots,
                                           qb::DefaultRootThreshold());
    if (!roots.empty()) {
        std::printf("root threshold %d of %zu\n", qb::DefaultRootThreshold(), roots.size());
        if (list.Version == 0) {
            std::printf("key-list none trusted yet\n");
        } else {
            std::printf("key-list version %lld, expires %s\nthreshold %d of %zu\n",
                        static_cast<long long>(list.Version), list.Expires.c_str(), list.Threshold,
                        list.Online.size());
        }
    } else if (keys.empty()) {
        std::printf("keys none (unsigned updates)\n");
    } else {
        std::printf("threshold %d of %zu\n", qb::DefaultUpdateThreshold(), keys.size());
    }
    const km::TTlsTrust trust = qb::DefaultTlsTrust();
    std::printf("tls %s\n", trust == km::TTlsTrust::System ? "system"
                            : trust == km::TTlsTrust::Pinned
                                ? ("pin:" + qb::DefaultPinnedPublicKey()).c_str()
                                : "none");
    // Each key as its public key line and its fingerprint, the forms
    // qbpublish pubkey prints.
    const auto keyLines = [](const char* role, const std::vector<std::string>& raw) {
        for (const std::string& key : raw) {
            std::printf("%s %s %s\n", role, km::EncodeBase64(key).c_str(),
                        qb::KeyFingerprint(key).c_str());
        }
    };
    keyLines("key", keys);
    keyLines("root", roots);
    keyLines("online", list.Online);
    return kExitOk;
}

// The practice's records of its types that are kept.
std::vector<qb::TPracticeRecord> PracticeRecords(const km::TDir& config) {
    std::vector<qb::TPracticeRecord> records;
    for (const qb::TUpdateType& type : qb::kUpdateTypes) {
        if (qb::IsPracticeType(type.Name)) {
            if (std::optional<qb::TPracticeRecord> record =
                    qb::LoadPracticeRecord(config, qb::kInstallerProject, type.Name)) {
                records.push_back(std::move(*record));
            }
        }
    }
    return records;
}

int Status(const TOptions& options) {
    qb::ISettingsStore& settings = qb::RealWorld().Settings;
    const qb::TProductFolders folders(settings);
    const TStatusExtras extras{
        PracticeRecords(folders.Config()),
        qb::KeptVersions(qb::kInstallerProject, settings, folders.Config()),
        qb::UpdateChannel(settings),
        qb::HeldTypesText(qb::ParseHeldTypes(qb::ReadValue(settings, qb::kHoldTypesValue))),
        qb::DeferDays(settings),
        qb::ParseInstallHours(qb::ReadValue(settings, qb::kInstallHoursValue))
            ? km::Trim(qb::ReadValue(settings, qb::kInstallHoursValue))
            : std::string(),
        qb::MachineSettingWarnings(settings)};
    const std::optional<std::string> status = options.Json
                                                  ? StatusJson(qb::kInstallerProject, extras)
                                                  : StatusText(qb::kInstallerProject, extras);
    if (!status) {
        std::fprintf(stderr, "qbupdate: %s (%s)\n",
                     km::Tr("kein Lauf von qbupdate ist aufgezeichnet").c_str(),
                     StatusFile(qb::kInstallerProject).c_str());
        return kExitFailed;
    }
    std::fputs(status->c_str(), stdout);
    return kExitOk;
}

// A product its installer did not set up cannot be updated: said once,
// with its own exit code.
bool SetUp() {
    const qb::TProblem problem = qb::ProductSetupProblem(qb::RealWorld().Settings);
    if (problem.Empty()) {
        return true;
    }
    std::fprintf(stderr, "qbupdate: %s%s\n", km::Tr("das Produkt ist nicht eingerichtet: ").c_str(),
                 Printable(qb::ProblemText(problem)).c_str());
    return false;
}

// A stop request: SIGINT or SIGTERM (the time limit is the engine's).
bool StopSignalled() {
    return gStopSignal != 0;
}

// The exit code of a run's record (a run's, or one that only checked).
int ExitCodeOf(const qb::TRunReport& report, bool stopped) {
    if (stopped || report.Stopped) {
        return kExitStopped;
    }
    if (report.RunCode == qb::kAnotherUpdateHoldsTheProduct) {
        return kExitLocked;
    }
    if (report.Types.empty() || report.RunCode != 0) {
        return kExitFailed;  // an error that ended the run, whatever came before it
    }
    const bool noDescriptor =
        std::all_of(report.Types.begin(), report.Types.end(), [](const qb::TTypeReport& type) {
            return type.Outcome() == qb::TOutcome::NoDescriptor ||
                   type.Outcome() == qb::TOutcome::Refused;
        });
    if (noDescriptor) {
        return kExitNoDescriptor;
    }
    return std::none_of(report.Types.begin(), report.Types.end(), qb::TypeFailed) ? kExitOk
                                                                                  : kExitFailed;
}

// --check: what a run would do, as a run says it; nothing is recorded.
int Check(const TOptions& options) {
    qb::TRunRecord record;
    record.Report = qb::CheckForUpdates(Request(options), qb::RealWorld(), &StopSignalled);
    record.Time = qb::PublishedTimeOf(std::chrono::system_clock::now());
    std::fputs(
        (options.Json ? JsonLine(RunJson(record, std::nullopt)) : CheckText(record.Report)).c_str(),
        stdout);
    const int code = ExitCodeOf(record.Report, StopSignalled());
    return code == kExitOk && qb::UpdatesWait(record.Report) ? kExitUpdatesWait : code;
}

int Export(const TOptions& options) {
    TConsole console(options.Json);
    const qb::TExportReport report = qb::ExportMedia(Request(options), qb::RealWorld(),
                                                     options.ExportDir, &StopSignalled, &console);
    console.Clear();
    std::fputs((options.Json ? ExportJson(report, options.ExportDir)
                             : ExportText(report, options.ExportDir))
                   .c_str(),
               stdout);
    if (report.Stopped || StopSignalled()) {
        return kExitStopped;
    }
    if (report.NoDescriptor) {
        return kExitNoDescriptor;
    }
    return report.Problem.Empty() ? kExitOk : kExitFailed;
}

int PracticeStatus(const TOptions& options) {
    if (!SetUp()) {
        return kExitNotSetUp;
    }
    qb::TProductFolders folders(qb::RealWorld().Settings);
    const std::vector<qb::TRunRecord> machines = qb::ReadPracticeStatus(folders.Config());
    const std::vector<qb::TPracticeRecord> records = PracticeRecords(folders.Config());
    const std::string now = qb::PublishedTimeOf(std::chrono::system_clock::now());
    std::fputs(
        (options.Json ? PracticeJson(records, machines, now) : PracticeText(records, machines, now))
            .c_str(),
        stdout);
    return kExitOk;
}

// Holds or releases a type in the machine's HoldTypes value.
int Hold(const TOptions& options) {
    std::set<std::string> held =
        qb::ParseHeldTypes(qb::ReadValue(qb::RealWorld().Settings, qb::kHoldTypesValue));
    const bool hold = !options.Hold.empty();
    const std::string type = hold ? options.Hold : options.Unhold;
    if (hold) {
        held.insert(type);
    } else {
        held.erase(type);
    }
    if (!km::WriteRegString(qb::kHoldTypesValue.Name, qb::HeldTypesText(held),
                            qb::kProductRegistryKey, false, true)) {
        std::fprintf(stderr, "qbupdate: %s\n",
                     km::Tr("die Einstellung HoldTypes der Maschine kann nicht geschrieben werden "
                            "(root?)")
                         .c_str());
        return kExitFailed;
    }
    std::printf("%s\n", (hold ? km::TrArgs("%s: zurückgehalten", {type})
                              : km::TrArgs("%s: freigegeben", {type}))
                            .c_str());
    return kExitOk;
}

// The practice's controls of dev or partner, for every workstation.
int Practice(const TOptions& options) {
    qb::TPracticeChange change;
    const std::string& action = options.PracticeAction;
    if (action == "hold" || action == "unhold") {
        change.Kind = action == "hold" ? qb::TPracticeChange::TKind::Hold
                                       : qb::TPracticeChange::TKind::Unhold;
    } else if (action == "defer") {
        change.Kind = qb::TPracticeChange::TKind::Defer;
        change.Days = options.PracticeDays;
    } else {
        change.Kind = qb::TPracticeChange::TKind::Channel;
        change.Channel = options.PracticeValue == "-" ? std::string() : options.PracticeValue;
        if (!change.Channel.empty() && !qb::IsChannelName(change.Channel)) {
            std::fprintf(
                stderr, "qbupdate: %s\n",
                km::TrArgs("kein Kanalname (1 bis 32 Kleinbuchstaben, Ziffern oder \"-\"): "
                           "%s",
                           {Printable(change.Channel)})
                    .c_str());
            return kExitUsage;
        }
    }
    const qb::TProblem problem = qb::ChangePracticeControls(
        Request(options), qb::RealWorld(), options.PracticeType, change, &StopSignalled);
    if (!problem.Empty()) {
        std::fprintf(stderr, "qbupdate: %s\n", Printable(qb::ProblemText(problem)).c_str());
        return problem.Id == qb::TProblemId::AnotherUpdate ? kExitLocked : kExitFailed;
    }
    const std::string& type = options.PracticeType;
    std::string said;
    switch (change.Kind) {
        case qb::TPracticeChange::TKind::Hold:
            said = km::TrArgs("%s: für die Praxis zurückgehalten", {type});
            break;
        case qb::TPracticeChange::TKind::Unhold:
            said = km::TrArgs("%s: für die Praxis freigegeben", {type});
            break;
        case qb::TPracticeChange::TKind::Defer:
            said = km::TrArgs("%s: für die Praxis um %s Tage verzögert",
                              {type, std::to_string(change.Days)});
            break;
        case qb::TPracticeChange::TKind::Channel:
            said = change.Channel.empty()
                       ? km::TrArgs("%s: für die Praxis aus der gemeinsamen Beschreibung", {type})
                       : km::TrArgs("%s: für die Praxis aus dem Kanal %s", {type, change.Channel});
            break;
    }
    std::printf("%s\n", said.c_str());
    return kExitOk;
}

// Lifts the ban of a release that was taken back.
int Allow(const TOptions& options) {
    const qb::TAllowReport report = qb::AllowRelease(
        Request(options), qb::RealWorld(), options.AllowType, options.AllowDate, &StopSignalled);
    if (!report.Problem.Empty()) {
        std::fprintf(stderr, "qbupdate: %s\n", Printable(qb::ProblemText(report.Problem)).c_str());
        return report.Problem.Id == qb::TProblemId::AnotherUpdate ? kExitLocked : kExitFailed;
    }
    const std::string type = options.AllowType;
    const std::string date = Printable(options.AllowDate);
    if (!report.Lifted) {
        std::fprintf(stderr, "qbupdate: %s\n",
                     km::TrArgs("%s: %s ist nicht zurückgenommen", {type, date}).c_str());
        return kExitFailed;
    }
    std::printf(
        "%s\n",
        (report.Practice ? km::TrArgs("%s: %s für die Praxis wieder erlaubt", {type, date})
                         : km::TrArgs("%s: %s auf dieser Maschine wieder erlaubt", {type, date}))
            .c_str());
    return kExitOk;
}

int RollBack(const TOptions& options) {
    std::vector<std::string> types;
    for (const qb::TUpdateType& type : qb::kUpdateTypes) {
        if (qb::KeepsPreviousVersion(type.Name) &&
            (options.Rollback == "all" || options.Rollback == type.Name)) {
            types.emplace_back(type.Name);
        }
    }
    const qb::TRollbackReport report =
        qb::RollBackByHand(Request(options), qb::RealWorld(), types, &StopSignalled);
    if (!report.Problem.Empty()) {
        std::fprintf(stderr, "qbupdate: %s\n", Printable(qb::ProblemText(report.Problem)).c_str());
        return StopSignalled()                                      ? kExitStopped
               : report.Problem.Id == qb::TProblemId::AnotherUpdate ? kExitLocked
                                                                    : kExitFailed;
    }
    std::fputs((options.Json ? RollbackJson(report.Types) : RollbackText(report.Types)).c_str(),
               stdout);
    // A type refused, or none done: nothing reported is untrue, but the
    // administrator's request was not carried out.
    const bool any = std::any_of(report.Types.begin(), report.Types.end(),
                                 [](const qb::TRolledBackByHand& type) { return type.Done; });
    const bool refused =
        std::any_of(report.Types.begin(), report.Types.end(),
                    [](const qb::TRolledBackByHand& type) { return !type.Refused.Empty(); });
    return any && !refused ? kExitOk : kExitFailed;
}

// What this machine's settings hold that is not used: said on every run and
// by --status.
std::vector<qb::TProblem> MachineWarnings() {
    return qb::MachineSettingWarnings(qb::RealWorld().Settings);
}

// Every run leaves its record: the status file, the metrics, and (where
// standard output is the journal) its lines; code is the run's exit code,
// which a record that cannot be kept where asked turns into a failure.
int Record(const TOptions& options, qb::TRunRecord& record, int code) {
    const std::optional<qb::TRunRecord> previous = ReadStatus(qb::kInstallerProject);
    record = qb::RecordOfRun(
        record.Report, qb::TProductFolders(qb::RealWorld().Settings).InstallPath(),
        qb::PublishedTimeOf(std::chrono::system_clock::now()), previous ? &*previous : nullptr);
    if (!WriteStatus(qb::kInstallerProject, record)) {
        std::fprintf(stderr, "qbupdate: %s %s\n",
                     km::Tr("der Status des Laufs konnte nicht aufgezeichnet werden in").c_str(),
                     StatusFile(qb::kInstallerProject).c_str());
    }
    if (!options.MetricsFile.empty()) {
        std::string why;
        if (!WriteMetrics(options.MetricsFile, MetricsText(record), why)) {
            std::fprintf(stderr, "qbupdate: %s%s\n",
                         km::Tr("die Metriken konnten nicht geschrieben werden: ").c_str(),
                         Printable(why).c_str());
            code = code == kExitOk ? kExitFailed : code;
        }
    }
    return code;
}

// The run's closing lines, or its JSON object.
void Tell(const TOptions& options, const qb::TRunRecord& record,
          const std::optional<TFollowUpResult>& followUp, int code) {
    if (options.Json) {
        std::fputs(JsonLine(RunJson(record, followUp)).c_str(), stdout);
        return;
    }
    if (followUp) {
        Emit(FollowUpText(*followUp), kFollowUpId, followUp->Ok() ? 6 : 3,
             {{"QBUPDATE_FOLLOWUP_EXIT",
               followUp->ExitCode ? std::to_string(*followUp->ExitCode) : "-"}});
    }
    Emit(ResultLine(record.Report), kRunResultId, code == kExitOk ? 6 : 3,
         {{"QBUPDATE_RESULT", std::to_string(qb::CombinedResultCode(record.Report))},
          {"QBUPDATE_EXIT", std::to_string(code)},
          {"QBUPDATE_CHECKED_ONLY", record.Report.CheckedOnly ? "1" : "0"}});
}

// Outside the administrator's install hours a run only checks, and leaves
// its record as any run does (it found nothing to do: exit 0).
std::optional<int> OutsideInstallHours(const TOptions& options) {
    qb::ISettingsStore& settings = qb::RealWorld().Settings;
    if (qb::InInstallHours(settings, std::chrono::system_clock::now())) {
        return std::nullopt;
    }
    std::fprintf(stderr, "qbupdate: %s\n",
                 km::TrArgs("außerhalb der Installationszeiten %s: nur geprüft",
                            {Printable(km::Trim(qb::ReadValue(settings, qb::kInstallHoursValue)))})
                     .c_str());
    TConsole console(options.Json);
    qb::TRunRecord record;
    record.Report = qb::CheckForUpdates(Request(options), qb::RealWorld(), &StopSignalled);
    record.Report.Warnings = MachineWarnings();
    for (const qb::TTypeReport& type : record.Report.Types) {
        console.TypeEnded(type);
    }
    console.Flush();
    int code = ExitCodeOf(record.Report, StopSignalled());
    code = Record(options, record, code);
    Tell(options, record, std::nullopt, code);
    return code;
}

int Run(const TOptions& options) {
    const auto start = std::chrono::steady_clock::now();
    TConsole console(options.Json);
    km::TTrash trash;
    qb::TRunRecord record;
    {
        const km::TTrashScope scope(trash);
        record.Report = qb::RunUpdate(Request(options), qb::RealWorld(), &StopSignalled, &console);
    }
    record.Report.Warnings = MachineWarnings();
    const qb::TRunReport& report = record.Report;
    console.Clear();
    console.Flush();
    std::optional<TFollowUpResult> followUp;
    int code = ExitCodeOf(report, StopSignalled() || report.TimeLimitReached);
    if (qb::HasFollowUp(report)) {
        // The installation is recorded: its program starts even after a stop
        // or with the time used up, or it would never run. What is left of
        // the run's time limit is its; without any, or after a stop, it runs
        // on unwaited.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            options.Timeout - (std::chrono::steady_clock::now() - start));
        const bool wait = left > std::chrono::milliseconds(0);
        followUp = RunFollowUp(report.FollowUp, std::max(left, std::chrono::milliseconds(0)),
                               [wait] { return !wait || StopSignalled(); });
        if (followUp->StoppedWaiting) {
            code = kExitStopped;
        } else if (!followUp->Ok()) {
            code = kExitFailed;
        }
    }
    code = Record(options, record, code);
    Tell(options, record, followUp, code);
    // Reported: what the run replaced goes now, yielding to everything else
    // (a stop leaves it to the next run).
    std::fflush(stdout);
    trash.EmptyInBackground();
    trash.Wait(&StopSignalled);
    return code;
}

}  // namespace

int RunCommand(const std::vector<std::string>& args) {
    OutliveClosedOutput();
    std::string error;
    const std::optional<TOptions> options = ParseCommandLine(args, error);
    if (!options) {
        std::fprintf(stderr, "qbupdate: %s\n\n%s", error.c_str(), kUsage);
        return kExitUsage;
    }
    if (options->Help) {
        std::fputs(kUsage, stdout);
        return kExitOk;
    }
    if (options->Debug || DebugAskedByEnvironment()) {
        km::SetDebugLevel(km::kVerboseDebugLevel);
    }
    try {
        km::SetRegistryRoot(qb::kProductRegistryKey);
        if (options->Version) {
            return Version();
        }
        km::InitTerminalMessageCatalogue();
        if (options->Status) {
            return Status(*options);
        }
        if (options->PracticeStatus) {
            return PracticeStatus(*options);
        }
        if (!SetUp()) {
            return kExitNotSetUp;
        }
        InstallStopHandlers();
        if (!options->ExportDir.empty()) {
            return Export(*options);
        }
        if (!options->Rollback.empty()) {
            return RollBack(*options);
        }
        if (!options->Hold.empty() || !options->Unhold.empty()) {
            return Hold(*options);
        }
        if (!options->PracticeAction.empty()) {
            return Practice(*options);
        }
        if (!options->AllowType.empty()) {
            return Allow(*options);
        }
        if (options->Check) {
            return Check(*options);
        }
        for (const qb::TProblem& warning : MachineWarnings()) {
            std::fprintf(stderr, "qbupdate: %s%s\n", km::Tr("Warnung: ").c_str(),
                         Printable(qb::ProblemText(warning)).c_str());
        }
        if (const std::optional<int> checked = OutsideInstallHours(*options)) {
            return *checked;
        }
        return Run(*options);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "qbupdate: %s\n", Printable(e.what()).c_str());
        return kExitFailed;
    }
}

}  // namespace qbupdate
