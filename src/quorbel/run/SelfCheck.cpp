#include "quorbel/run/SelfCheck.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "common/base/KmDebug.h"
#include "common/base/SysError.h"
#include "common/base/SystemAccount.h"
#include "common/base/TextUtil.h"
#include "common/base/Translate.h"
#include "common/files/ExecuteFile.h"
#include "common/files/TrustedPath.h"
#include "common/files/UniqueFd.h"

namespace qb {
namespace {

// What is kept of the check's output for the report: its last lines.
constexpr size_t kKeptOutput = 2048;
constexpr size_t kShownLines = 5;
// How long the process group has to end after SIGTERM.
constexpr std::chrono::seconds kGrace{5};

// The last lines of output, one line, escaped.
std::string LastLines(const std::string& output) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < output.size()) {
        const size_t end = output.find('\n', start);
        const std::string line = km::Trim(output.substr(start, end - start));
        if (!line.empty()) {
            lines.push_back(line);
        }
        start = end == std::string::npos ? output.size() : end + 1;
    }
    std::string text;
    for (size_t i = lines.size() > kShownLines ? lines.size() - kShownLines : 0; i < lines.size();
         ++i) {
        text += (text.empty() ? "" : " | ") + lines[i];
    }
    return km::PrintableText(text);
}

bool Ended(pid_t pid) {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == pid;
}

// Reads what the check writes until it ends (or every writer closed its end)
// or the deadline passes; the output goes to the debug log, and its last
// part is returned.
std::string ReadOutput(int fd, pid_t pid, std::chrono::steady_clock::time_point deadline) {
    std::string kept;
    char buffer[4096];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return kept;
        }
        pollfd poll{fd, POLLIN, 0};
        const int ready =
            ::poll(&poll, 1, static_cast<int>(std::min<long long>(left.count(), 200)));
        if (ready < 0 && errno != EINTR) {
            return kept;
        }
        if (ready == 0 && Ended(pid)) {
            return kept;  // what it started in the background may keep the pipe
        }
        if (ready <= 0) {
            continue;
        }
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return kept;  // every writer closed its end
        }
        kept.append(buffer, static_cast<size_t>(n));
        km::DebugLog(km::PrintableText(std::string(buffer, static_cast<size_t>(n))), "SelfCheck");
        if (kept.size() > 2 * kKeptOutput) {
            kept.erase(0, kept.size() - kKeptOutput);
        }
    }
}

// Who runs the check where root may not: the installation folder's owner
// (who could change the program anyway) when that is an account other than
// root, else checkUser; nothing when there is none.
std::optional<km::TAccount> CheckAccount(const km::TDir& install, const std::string& checkUser) {
    struct stat folder {};
    if (install.Stat(folder) == 0 && folder.st_uid != 0) {
        if (std::optional<km::TAccount> owner = km::AccountWithUid(folder.st_uid)) {
            return owner;
        }
    }
    return km::AccountNamed(checkUser);
}

TSelfCheck NotStarted(const std::string& shown, const std::string& why) {
    return {true, false, {TProblemId::CheckNotStarted, {shown, why}}};
}

// What the check of shown runs as: this process's account (no Account), or
// another one; or it is not run at all, and NotRun is what it reports.
struct TRunAs {
    std::optional<km::TAccount> Account;
    std::optional<TSelfCheck> NotRun;
};

TRunAs RunAsOf(const km::TDir& install, const std::string& shown, const std::string& checkUser) {
    std::string why;
    if (::geteuid() != 0 || km::IsTrustedPath(shown, false, &why)) {
        return {};
    }
    std::optional<km::TAccount> account = CheckAccount(install, checkUser);
    if (!account) {
        km::DebugWarning("the check " + shown + " is not started: no account named " +
                             km::PrintableText(checkUser),
                         "SelfCheck");
        return {std::nullopt, NotStarted(shown, km::TrArgs("kein Konto heißt %s (CheckUser)",
                                                           {km::PrintableText(checkUser)}))};
    }
    if (account->Uid == 0) {
        km::DebugWarning("the check " + shown + " is not run as root: " + why, "SelfCheck");
        return {std::nullopt, TSelfCheck{false, true, {TProblemId::CheckNotTrusted, {shown}}}};
    }
    km::DebugLog("the check " + shown + " runs as " + km::PrintableText(account->Name) +
                     ", not as root: " + why,
                 "SelfCheck");
    return {std::move(account), std::nullopt};
}

// The environment the check gets: a fixed PATH and language, and the
// installation folder's path without a trailing "/".
std::vector<std::string> CheckEnvironment(const km::TDir& install) {
    std::string installDir = install.Path();
    if (installDir.size() > 1 && installDir.back() == '/') {
        installDir.pop_back();
    }
    return {"PATH=/usr/local/bin:/usr/bin:/bin", "LANG=C.UTF-8",
            std::string(kInstallDirVariable) + "=" + installDir};
}

// The check started: its process and the read end of its output; Pid -1
// and Why where it did not start.
struct TStarted {
    pid_t Pid = -1;
    km::TUniqueFd Output;
    std::string Why;
};

TStarted StartCheck(const km::TDir& install, const TCheckSpec& spec,
                    const std::optional<km::TAccount>& account) {
    TStarted started;
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        started.Why = km::SysErrorMessage(errno);
        return started;
    }
    // Above the descriptors the start hands on (its folder goes to 3).
    started.Output = km::TUniqueFd(::fcntl(ends[0], F_DUPFD_CLOEXEC, 10));
    km::TUniqueFd write(::fcntl(ends[1], F_DUPFD_CLOEXEC, 10));
    ::close(ends[0]);
    ::close(ends[1]);
    const std::vector<std::string> environment = CheckEnvironment(install);
    km::TStartOptions options;
    options.NewSession = true;
    options.OutputFd = write.Get();
    options.Environment = &environment;
    options.Account = account ? &*account : nullptr;
    options.NoNewPrivileges = true;
    int error = 0;
    started.Pid = km::StartProgramIn(install, spec.Program, spec.Params, options, error);
    if (started.Pid < 0) {
        started.Why = km::SysErrorMessage(error);
    }
    return started;
}

// Ends the check's whole process group: asked first, then killed.
void EndProcessGroup(pid_t pid) {
    ::kill(-pid, SIGTERM);
    if (!km::WaitForExit(pid, kGrace)) {
        ::kill(-pid, SIGKILL);
        km::WaitForExit(pid, kGrace);
    }
}

// Reads the check's output until it ends or its time is up, and judges its
// exit.
TSelfCheck AwaitCheck(const TStarted& started, const TCheckSpec& spec, const std::string& shown) {
    TSelfCheck result;
    result.Ran = true;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(spec.TimeoutSeconds);
    const std::string output = ReadOutput(started.Output.Get(), started.Pid, deadline);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    const std::optional<int> status =
        km::WaitForExit(started.Pid, std::max(left, std::chrono::milliseconds(0)));
    if (!status) {
        EndProcessGroup(started.Pid);
        result.Problem = {TProblemId::CheckTimedOut,
                          {std::to_string(spec.TimeoutSeconds), LastLines(output)}};
        return result;
    }
    result.Passed = *status == 0;
    if (!result.Passed) {
        result.Problem = {TProblemId::CheckFailed, {std::to_string(*status), LastLines(output)}};
    }
    km::DebugLog("the check " + shown + " ended with status " + std::to_string(*status),
                 "SelfCheck");
    return result;
}

}  // namespace

TSelfCheck RunSelfCheck(const km::TDir& install, const TCheckSpec& spec,
                        const std::string& checkUser) {
    const std::string shown = install.PathOf(spec.Program);
    const TRunAs runAs = RunAsOf(install, shown, checkUser);
    if (runAs.NotRun) {
        return *runAs.NotRun;
    }
    const TStarted started = StartCheck(install, spec, runAs.Account);
    if (started.Pid < 0) {
        return NotStarted(shown, started.Why);
    }
    return AwaitCheck(started, spec, shown);
}

}  // namespace qb
