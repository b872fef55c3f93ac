#include "quorbel/install/UpdateLock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "common/base/KmDebug.h"
#include "common/base/SysError.h"
#include "common/files/UniqueFd.h"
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

// The account a process runs as, or -1 when it is gone.
uid_t AccountOf(pid_t pid) {
    struct stat st {};
    return ::stat(("/proc/" + std::to_string(pid)).c_str(), &st) == 0 ? st.st_uid
                                                                      : static_cast<uid_t>(-1);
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

std::string LockHolder(int fd, pid_t* pid) {
    if (pid != nullptr) {
        *pid = 0;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        return {};
    }
    // Lines like "1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF".
    std::ifstream locks("/proc/locks");
    std::string line;
    while (std::getline(locks, line)) {
        std::istringstream fields(line);
        std::string number, kind, advisory, mode, holder, file;
        fields >> number >> kind;
        if (kind == "->") {
            continue;  // a waiter, not a holder
        }
        fields >> advisory >> mode >> holder >> file;
        unsigned major = 0;
        unsigned minor = 0;
        unsigned long long inode = 0;
        if (kind != "FLOCK" ||
            std::sscanf(file.c_str(), "%x:%x:%llu", &major, &minor, &inode) != 3) {
            continue;
        }
        if (makedev(major, minor) == st.st_dev && inode == st.st_ino) {
            const pid_t found = static_cast<pid_t>(std::atol(holder.c_str()));
            if (pid != nullptr) {
                *pid = found;
            }
            const std::string name = found > 0 ? ProcessName(found) : std::string();
            return "pid " + holder + (name.empty() ? "" : " (" + name + ")");
        }
    }
    return {};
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
    pid_t pid = 0;
    fHolder = LockHolder(fFolder.Fd(), &pid);
    if (onWait) {
        onWait(fHolder);
    }
    if (WaitUntil(clock.Steady() + times.Wait, shouldStop, clock)) {
        return;
    }
    fHolder = LockHolder(fFolder.Fd(), &pid);
    const uid_t account = pid > 0 ? AccountOf(pid) : static_cast<uid_t>(-1);
    // Root ends a holder of another account: nobody may keep the product
    // from its updates. An update of the same account is waited for only
    // so long.
    const km::TUniqueFd process = pid > 0 ? OpenProcess(pid) : km::TUniqueFd();
    if (::geteuid() == 0 && account != 0 && account != static_cast<uid_t>(-1) && process.Valid() &&
        LockHolder(fFolder.Fd(), nullptr) == fHolder) {
        km::DebugWarning("the update lock on " + fFolder.Path() + " was held by " + fHolder +
                             " of account " + std::to_string(account) +
                             " for all of the wait; it is stopped",
                         "TUpdateLock");
        if (onEnd) {
            onEnd(fHolder);
        }
        Signal(process, SIGTERM);
        if (WaitUntil(clock.Steady() + times.Grace, shouldStop, clock)) {
            return;
        }
        Signal(process, SIGKILL);
        if (WaitUntil(clock.Steady() + times.Grace, shouldStop, clock)) {
            return;
        }
    }
    km::DebugWarning("the update lock on " + fFolder.Path() + " was held by " +
                         (fHolder.empty() ? std::string("an unknown process") : fHolder) +
                         " for all of the wait",
                     "TUpdateLock");
    fState = TState::TimedOut;
}

}  // namespace qb
