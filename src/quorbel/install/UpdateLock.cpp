#include "quorbel/install/UpdateLock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <utility>
#include <vector>

#include "common/base/KmDebug.h"
#include "common/base/NumberText.h"
#include "common/base/SysError.h"
#include "common/files/DirTree.h"
#include "common/files/UniqueFd.h"
#include "quorbel/install/ProcessLines.h"
#include "quorbel/model/UpdateWorld.h"

namespace qb {
namespace {

constexpr std::chrono::milliseconds kPoll{100};

std::string ProcessName(pid_t pid) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

// A handle of the process pid, so that a signal reaches that very process
// and never one that took its number later; invalid when it is gone.
km::TUniqueFd OpenProcess(pid_t pid) {
    return km::TUniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
}

bool Signal(const km::TUniqueFd& process, int signal) {
    return ::syscall(SYS_pidfd_send_signal, process.Get(), signal, nullptr, 0) == 0;
}

}  // namespace

namespace {

// The held flock on the file st that line (of /proc/locks or of an fdinfo
// file) names, if it names one.
std::optional<TFlockLine> FlockOn(const std::string& line, const struct stat& st) {
    std::optional<TFlockLine> flock = ParseFlockLine(line);
    if (!flock || flock->Device != st.st_dev || flock->Inode != st.st_ino) {
        return std::nullopt;
    }
    return flock;
}

// Whether the process pid has a descriptor open whose flock is on st: the
// holders of an flock are the processes that have its open file, which the
// number /proc/locks names may no longer be (it names whoever took it).
bool HoldsLockOn(pid_t pid, const struct stat& st) {
    const std::string folder = "/proc/" + std::to_string(pid) + "/fdinfo";
    const km::TDir fds = km::TDir::Open(folder);
    std::vector<std::string> names;
    if (!fds.Valid() || !km::ListNames(fds.Fd(), names)) {
        return false;
    }
    for (const std::string& name : names) {
        std::ifstream info(folder + "/" + name);
        std::string line;
        while (std::getline(info, line)) {
            if (line.starts_with("lock:") && FlockOn(line.substr(5), st)) {
                return true;
            }
        }
    }
    return false;
}

std::string Describe(pid_t pid) {
    const std::string name = ProcessName(pid);
    return "pid " + std::to_string(pid) + (name.empty() ? "" : " (" + name + ")");
}

// The real account a process runs as (a setuid program started by a user
// stays that user's), or -1 when it is gone.
uid_t RealAccountOf(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("Uid:")) {
            return ParseRealUidLine(line).value_or(static_cast<uid_t>(-1));
        }
    }
    return static_cast<uid_t>(-1);
}

}  // namespace

std::string LockHolder(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        return {};
    }
    std::ifstream locks("/proc/locks");
    std::string line;
    while (std::getline(locks, line)) {
        if (const std::optional<TFlockLine> flock = FlockOn(line, st)) {
            // A taker the kernel cannot name here is unknown, not "pid 0".
            return flock->Taker ? Describe(*flock->Taker) : std::string();
        }
    }
    return {};
}

std::vector<pid_t> LockHolders(int fd) {
    std::vector<pid_t> holders;
    struct stat st {};
    const km::TDir proc = km::TDir::Open("/proc");
    std::vector<std::string> names;
    if (::fstat(fd, &st) != 0 || !proc.Valid() ||
        !km::ListNames(proc.Fd(), names, [](const char* name) {
            return *name != 0 && std::strspn(name, "0123456789") == std::strlen(name);
        })) {
        return holders;
    }
    for (const std::string& name : names) {
        const std::optional<pid_t> pid = km::ParseDigits<pid_t>(name);
        if (pid && *pid != ::getpid() && HoldsLockOn(*pid, st)) {
            holders.push_back(*pid);
        }
    }
    return holders;
}

bool TUpdateLock::WaitUntil(std::chrono::steady_clock::time_point deadline,
                            const std::function<bool()>& shouldStop, IClock& clock) {
    for (;;) {
        if (::flock(fFolder.Fd(), LOCK_EX | LOCK_NB) == 0) {
            fState = TState::Held;
            return true;
        }
        if (errno != EWOULDBLOCK && errno != EINTR) {
            km::DebugWarning("cannot lock " + fFolder.Path() + ": " + km::SysErrorMessage(errno) +
                                 "; the update goes on without the lock",
                             "TUpdateLock");
            fState = TState::Held;
            return true;
        }
        if (shouldStop && shouldStop()) {
            fState = TState::Stopped;
            return true;
        }
        if (clock.Steady() >= deadline) {
            return false;
        }
        clock.SleepFor(kPoll);
    }
}

TUpdateLock::TUpdateLock(const km::TDir& folder, const std::function<bool()>& shouldStop,
                         TTimes times, IClock& clock,
                         const std::function<void(const std::string&)>& onWait,
                         const std::function<void(const std::string&)>& onEnd) {
    // An open folder of its own (the very folder held, never looked up by
    // its name again): the lock belongs to it and goes when this object
    // closes it.
    if (folder.Valid()) {
        const std::string self = "/proc/self/fd/" + std::to_string(folder.Fd());
        km::TUniqueFd fd(::open(self.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        fFolder = fd.Valid() ? km::TDir(std::move(fd), folder.Path()) : folder.Dup();
    }
    if (!fFolder.Valid()) {
        fState = TState::Held;
        return;
    }
    if (::flock(fFolder.Fd(), LOCK_EX | LOCK_NB) == 0) {
        fState = TState::Held;
        return;
    }
    fHolder = LockHolder(fFolder.Fd());
    if (onWait) {
        onWait(fHolder);
    }
    if (WaitUntil(clock.Steady() + times.Wait, shouldStop, clock)) {
        return;
    }
    fHolder = LockHolder(fFolder.Fd());
    if (::geteuid() == 0 && EndHolders(times, shouldStop, clock, onEnd)) {
        return;
    }
    km::DebugWarning("the update lock on " + fFolder.Path() + " was held by " +
                         (fHolder.empty() ? std::string("an unknown process") : fHolder) +
                         " for all of the wait",
                     "TUpdateLock");
    fState = TState::TimedOut;
}

bool TUpdateLock::EndHolders(TTimes times, const std::function<bool()>& shouldStop, IClock& clock,
                             const std::function<void(const std::string&)>& onEnd) {
    // Each holder pinned first, so that a signal reaches that very process
    // and never one that took its number later; then checked to hold the
    // lock still.
    std::vector<std::pair<pid_t, km::TUniqueFd>> holders;
    struct stat st {};
    ::fstat(fFolder.Fd(), &st);
    for (const pid_t pid : LockHolders(fFolder.Fd())) {
        km::TUniqueFd process = OpenProcess(pid);
        if (!process.Valid() || !HoldsLockOn(pid, st)) {
            continue;
        }
        const uid_t account = RealAccountOf(pid);
        if (account == 0 || account == ::getuid() || account == static_cast<uid_t>(-1)) {
            return false;  // an update of this account: -10
        }
        holders.emplace_back(pid, std::move(process));
    }
    if (holders.empty()) {
        return false;
    }
    for (auto& [pid, process] : holders) {
        const std::string holder = Describe(pid);
        km::DebugWarning("the update lock on " + fFolder.Path() + " was held by " + holder +
                             " of another account for all of the wait; it is stopped",
                         "TUpdateLock");
        if (onEnd) {
            onEnd(holder);
        }
        Signal(process, SIGTERM);
    }
    if (WaitUntil(clock.Steady() + times.Grace, shouldStop, clock)) {
        return true;
    }
    for (auto& [pid, process] : holders) {
        Signal(process, SIGKILL);
    }
    return WaitUntil(clock.Steady() + times.Grace, shouldStop, clock);
}

}  // namespace qb
