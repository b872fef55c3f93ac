#include "common/files/SpawnInFolder.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "common/files/Dir.h"
#include "common/files/UniqueFd.h"

extern char** environ;

namespace km {
namespace {

// Where the child reports why it could not start: above every descriptor it
// moves into place.
constexpr int kLowestReportFd = 10;

// Everything the child needs, made before the fork: after it, in a process
// that may have other threads, the child calls nothing but the kernel.
struct TChildPlan {
    int FolderFd = -1;
    const char* Name = nullptr;
    int ExecFlags = 0;
    char* const* Argv = nullptr;
    char* const* Envp = nullptr;
    const TStartOptions* Options = nullptr;
};

[[noreturn]] void Fail(int reportFd) {
    const int error = errno;
    while (::write(reportFd, &error, sizeof error) < 0 && errno == EINTR) {
    }
    ::_exit(127);
}

void CloseAbove(int lowest, int report) {
    // close_range where the kernel has it, one by one otherwise.
    if (report > lowest &&
        ::close_range(static_cast<unsigned>(lowest), static_cast<unsigned>(report - 1), 0) == 0 &&
        ::close_range(static_cast<unsigned>(report + 1), ~0U, 0) == 0) {
        return;
    }
    rlimit limit{};
    const rlim_t last = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                            ? limit.rlim_cur
                            : 65536;
    for (rlim_t fd = static_cast<rlim_t>(lowest); fd < last; ++fd) {
        if (static_cast<int>(fd) != report) {
            ::close(static_cast<int>(fd));
        }
    }
}

[[noreturn]] void RunChild(const TChildPlan& plan, int report) {
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig != SIGKILL && sig != SIGSTOP) {
            ::sigaction(sig, &byDefault, nullptr);  // the C library's own refuse
        }
    }
    const TStartOptions& options = *plan.Options;
    if (options.NewSession && ::setsid() < 0) {
        Fail(report);
    }
    if (options.OutputFd >= 0 && (::dup2(options.OutputFd, STDOUT_FILENO) < 0 ||
                                  ::dup2(options.OutputFd, STDERR_FILENO) < 0)) {
        Fail(report);
    }
    if (options.OutputToStandardError && ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
        Fail(report);
    }
    // dup2 onto itself would keep close-on-exec.
    if (plan.FolderFd == kHeldFolderFd ? ::fcntl(kHeldFolderFd, F_SETFD, 0) < 0
                                       : ::dup2(plan.FolderFd, kHeldFolderFd) < 0) {
        Fail(report);
    }
    CloseAbove(kHeldFolderFd + 1, report);
    if (const TAccount* account = options.Account) {
        // The system calls themselves: the C library's wrappers would try to
        // reach threads the child does not have.
        if (::syscall(SYS_setgroups, account->Groups.size(), account->Groups.data()) != 0 ||
            ::syscall(SYS_setresgid, account->Gid, account->Gid, account->Gid) != 0 ||
            ::syscall(SYS_setresuid, account->Uid, account->Uid, account->Uid) != 0) {
            Fail(report);
        }
    }
    if (options.NoNewPrivileges && ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
        Fail(report);
    }
    // As the account: a folder it may not enter is not its working folder.
    if (::fchdir(kHeldFolderFd) != 0) {
        Fail(report);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execveat(kHeldFolderFd, plan.Name, plan.Argv, plan.Envp, plan.ExecFlags);
    Fail(report);
}

std::vector<char*> Pointers(const std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    pointers.reserve(texts.size() + 1);
    for (const std::string& text : texts) {
        pointers.push_back(const_cast<char*>(text.c_str()));
    }
    pointers.push_back(nullptr);
    return pointers;
}

}  // namespace

pid_t SpawnInFolder(int folderFd, const std::string& name, int programFd,
                    const std::vector<std::string>& args, const TStartOptions& options,
                    int& error) {
    error = 0;
    struct stat entry {};
    struct stat reached {};
    struct stat program {};
    if (name.empty() || name.find('/') != std::string::npos ||
        ::fstatat(folderFd, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0 ||
        ::fstatat(folderFd, name.c_str(), &reached, 0) != 0 || ::fstat(programFd, &program) != 0 ||
        !SameFile(reached, program)) {
        error = ENOENT;
        return -1;
    }
    // The child's own handle of the folder, which lets it look up names
    // and nothing more (no listing by what this process may read).
    const TUniqueFd folder(::openat(folderFd, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    int ends[2];
    if (!folder.Valid() || ::pipe2(ends, O_CLOEXEC) != 0) {
        error = errno;
        return -1;
    }
    const TUniqueFd reportRead(::fcntl(ends[0], F_DUPFD_CLOEXEC, kLowestReportFd));
    TUniqueFd reportWrite(::fcntl(ends[1], F_DUPFD_CLOEXEC, kLowestReportFd));
    ::close(ends[0]);
    ::close(ends[1]);
    if (!reportRead.Valid() || !reportWrite.Valid()) {
        error = EMFILE;
        return -1;
    }
    std::vector<std::string> argvTexts{"/dev/fd/" + std::to_string(kHeldFolderFd) + "/" + name};
    argvTexts.insert(argvTexts.end(), args.begin(), args.end());
    const std::vector<char*> argv = Pointers(argvTexts);
    const std::vector<char*> envp =
        options.Environment != nullptr ? Pointers(*options.Environment) : std::vector<char*>{};
    TChildPlan plan;
    plan.FolderFd = folder.Get();
    plan.Name = name.c_str();
    plan.ExecFlags = S_ISLNK(entry.st_mode) ? 0 : AT_SYMLINK_NOFOLLOW;
    plan.Argv = argv.data();
    plan.Envp = options.Environment != nullptr ? envp.data() : environ;
    plan.Options = &options;

    // No handler of this process may run in the child before it has put
    // every handler back to the default.
    sigset_t all;
    sigset_t before;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &before);
    const pid_t pid = ::fork();
    if (pid == 0) {
        RunChild(plan, reportWrite.Get());
    }
    const int forkError = errno;
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (pid < 0) {
        error = forkError;
        return -1;
    }
    reportWrite.Reset();
    int childError = 0;
    ssize_t n = 0;
    do {
        n = ::read(reportRead.Get(), &childError, sizeof childError);
    } while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(sizeof childError)) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        error = childError;
        return -1;
    }
    return pid;
}

}  // namespace km
