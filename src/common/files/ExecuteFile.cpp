/*
 * Starts a program, or hands a document to xdg-open, without any command shell. ExecuteFile
 * describes its target by path, while ExecuteFileIn and StartProgramIn go through OpenProgramIn,
 * which holds the program and its working folder as descriptors. Every target ends in Start (or
 * directly in SpawnInFolder), which picks SpawnInFolder, a direct posix_spawn, or xdg-open found
 * through PATH. Start then either waits for the child or hands it to a detached reaper thread.
 * Parameters are always split by SplitCommandLine, and failures either throw or give -1 as the
 * caller asks.
 */
#include "common/files/ExecuteFile.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <thread>

#include "common/base/JclWin32Error.h"
#include "common/base/KmException.h"
#include "common/files/UniqueFd.h"

// The parent's environment, passed unchanged to every spawned child.
extern char** environ;

namespace km {
namespace {

constexpr const char* kOpener = "xdg-open";
constexpr const char* kShellExecuteError = "ShellExecute Error";

// Destroys the initialized object, then frees it; where init fails, release() keeps destroy from
// running on an uninitialized object.
struct FileActionsDeleter {
    void operator()(posix_spawn_file_actions_t* actions) const {
        posix_spawn_file_actions_destroy(actions);
        delete actions;
    }
};
struct SpawnAttrDeleter {
    void operator()(posix_spawnattr_t* attr) const {
        posix_spawnattr_destroy(attr);
        delete attr;
    }
};
using FileActions = std::unique_ptr<posix_spawn_file_actions_t, FileActionsDeleter>;
using SpawnAttr = std::unique_ptr<posix_spawnattr_t, SpawnAttrDeleter>;

// The result of a spawn: the child's pid, or the error code.
struct SpawnResult {
    pid_t pid = -1;
    int error = 0;
};

// Starts program with args in workingDir, or, with cwdFd given (not -1), in
// the folder open as cwdFd.
SpawnResult Spawn(const std::string& program, bool searchPath, const std::vector<std::string>& args,
                  const std::string& workingDir, int cwdFd = -1) {
    auto actions = FileActions(new posix_spawn_file_actions_t);
    if (int rc = posix_spawn_file_actions_init(actions.get()); rc != 0) {
        actions.release();  // nothing to destroy
        return {-1, rc};
    }
    auto attr = SpawnAttr(new posix_spawnattr_t);
    if (int rc = posix_spawnattr_init(attr.get()); rc != 0) {
        attr.release();
        return {-1, rc};
    }
    // File actions run in the order they are added, so the fchdir uses cwdFd before closefrom
    // closes it in the child (cwdFd is usually 3 or higher).
    int rc = cwdFd >= 0 ? posix_spawn_file_actions_addfchdir_np(actions.get(), cwdFd)
                        : posix_spawn_file_actions_addchdir_np(actions.get(), workingDir.c_str());
    if (rc == 0) {
        // The child keeps only descriptors 0 to 2; no other descriptor of this process leaks into
        // it.
        rc = posix_spawn_file_actions_addclosefrom_np(actions.get(), 3);
    }
    // Without these two flags the mask and default set below would be ignored, and the child would
    // inherit this process's blocked signals.
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    if (rc == 0) {
        rc = posix_spawnattr_setsigmask(attr.get(), &none);
    }
    if (rc == 0) {
        rc = posix_spawnattr_setsigdefault(attr.get(), &all);
    }
    if (rc == 0) {
        rc = posix_spawnattr_setflags(
            attr.get(), static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
    }
    if (rc != 0) {
        return {-1, rc};
    }
    // The pointers borrow args' buffers, which outlive the spawn call; argv[0] is taken as given,
    // so callers put the program's name first.
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (const auto& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    rc = searchPath
             ? posix_spawnp(&pid, program.c_str(), actions.get(), attr.get(), argv.data(), environ)
             : posix_spawn(&pid, program.c_str(), actions.get(), attr.get(), argv.data(), environ);
    if (rc != 0) {
        return {-1, rc};
    }
    return {pid, 0};
}

// Example: a child killed by SIGKILL (9) gives 128 + 9 = 137; a status that is neither exit nor
// signal gives -1.
int ExitCodeOf(int status) {
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    if (WIFSIGNALED(status)) {
        return 128 + WTERMSIG(status);
    }
    return -1;
}

// Retries only on EINTR; any other failure, such as ECHILD for a pid already reaped, gives -1.
int WaitForExit(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    return ExitCodeOf(status);
}

// A child nobody waits for is reaped by a thread of its own, so it never
// stays behind as a zombie; a process-wide SIGCHLD setting would take the
// exit codes from every other waitpid in the process.
void ReapInBackground(pid_t pid) {
    std::thread([pid] { WaitForExit(pid); }).detach();
}

}  // namespace

// Example: the text a\\"b c" has two backslashes before a quote, giving one backslash, and the
// quote opens a quoted part. The result is one argument, a\b c.
std::vector<std::string> SplitCommandLine(const std::string& parameters) {
    std::vector<std::string> args;
    std::string current;
    bool inArgument = false;
    bool quoted = false;
    for (size_t i = 0; i < parameters.size();) {
        const char c = parameters[i];
        if (c == '\\') {
            size_t count = 0;
            while (i < parameters.size() && parameters[i] == '\\') {
                ++count;
                ++i;
            }
            // Set here so that a run of backslashes on its own still makes an argument.
            inArgument = true;
            if (i < parameters.size() && parameters[i] == '"') {
                current.append(count / 2, '\\');
                if (count % 2 == 1) {
                    current += '"';
                    ++i;
                }
                // An even count leaves the quote for the next round.
            } else {
                current.append(count, '\\');
            }
            // i already stands past the backslashes (and past a consumed quote), so the loop's ++i
            // is skipped.
            continue;
        }
        if (c == '"') {
            quoted = !quoted;
            // Marking the argument on the quote itself is what lets "" yield an empty argument.
            inArgument = true;
        } else if ((c == ' ' || c == '\t') && !quoted) {
            if (inArgument) {
                args.push_back(std::move(current));
                current.clear();
                inArgument = false;
            }
        } else {
            current += c;
            inArgument = true;
        }
        ++i;
    }
    if (inArgument) {
        args.push_back(std::move(current));
    }
    return args;
}

namespace {

// A file to start: how texts name it, where it starts, and whether it runs
// or is opened as a document.
struct TStartTarget {
    // Shown is the path that messages name, and it is also what a direct spawn or xdg-open gets;
    // WorkingDir is its folder.
    std::string Shown;
    bool Executable = false;
    std::string WorkingDir;
    // Held instead (ExecuteFileIn): the working folder, the program's name
    // there and the program.
    int CwdFd = -1;
    std::string Name;
    int ProgramFd = -1;
};

int NotFound(const std::string& shown, bool raise) {
    if (raise) {
        throw Exception("ShellExecute Error: Could not find file \"" + shown + "\"");
    }
    return -1;
}

// A nonzero error from ExecuteFileIn (the working folder could not be held) is reported like a
// failed start. Otherwise there are three paths: a held executable goes through SpawnInFolder, an
// executable known by path is spawned without a PATH search, and anything else goes to xdg-open
// with the document only.
int Start(const TStartTarget& target, const std::string& parameters, bool wait, bool raise,
          int error = 0) {
    SpawnResult started{-1, error};
    if (error != 0) {
        // The folder could not be held: nothing to start.
    } else if (target.Executable && target.ProgramFd >= 0) {
        started.pid = SpawnInFolder(target.CwdFd, target.Name, target.ProgramFd,
                                    SplitCommandLine(parameters), {}, started.error);
    } else if (target.Executable) {
        std::vector<std::string> args{target.Shown};
        for (auto& arg : SplitCommandLine(parameters)) {
            args.push_back(std::move(arg));
        }
        started = Spawn(target.Shown, false, args, target.WorkingDir);
    } else {
        started = Spawn(kOpener, true, {kOpener, target.Shown}, target.WorkingDir, target.CwdFd);
        // A missing or unrunnable xdg-open becomes ENOEXEC, so the error speaks of the document
        // rather than the opener.
        if (started.error == ENOENT || started.error == EACCES) {
            started.error = ENOEXEC;
        }
    }
    if (started.error != 0) {
        if (raise) {
            throw EJclWin32Error(started.error, kShellExecuteError);
        }
        return -1;
    }
    if (wait) {
        return WaitForExit(started.pid);
    }
    ReapInBackground(started.pid);
    return 0;
}

// The program relPath of folder, opened there, with its working folder;
// fills target; 0 or the errno of what could not be opened (ENOENT for
// anything that is no file).
int OpenProgramIn(const TDir& folder, const std::string& relPath, TUniqueFd& program,
                  TUniqueFd& cwd, TStartTarget& target) {
    // O_PATH opens the file without needing read permission, and fstat still works on such a
    // descriptor. An invalid folder leaves the descriptor at -1, which also ends in ENOENT.
    program.Reset(folder.Valid() ? folder.OpenInside(relPath, O_PATH) : -1);
    struct stat info {};
    if (!program.Valid() || ::fstat(program.Get(), &info) != 0 || S_ISDIR(info.st_mode)) {
        return ENOENT;
    }
    // For "bin/tool" the working folder is "bin" opened inside folder, and Name is "tool". For
    // "tool" the folder's descriptor is duplicated, so cwd owns a copy of its own.
    const size_t slash = relPath.rfind('/');
    cwd.Reset(slash == std::string::npos
                  ? ::fcntl(folder.Fd(), F_DUPFD_CLOEXEC, 0)
                  : folder.OpenInside(relPath.substr(0, slash), O_RDONLY | O_DIRECTORY));
    target.Shown = folder.PathOf(relPath);
    // Any of the three execute bits counts, whoever the caller is.
    target.Executable = S_ISREG(info.st_mode) && (info.st_mode & 0111) != 0;
    target.CwdFd = cwd.Get();
    target.Name = slash == std::string::npos ? relPath : relPath.substr(slash + 1);
    target.ProgramFd = program.Get();
    // target is filled even when the working folder fails, so the caller can still name the file;
    // ENOENT stands in when errno is unset.
    return cwd.Valid() ? 0 : (errno != 0 ? errno : ENOENT);
}

}  // namespace

int ExecuteFile(const std::string& aFileName, const std::string& aParameters, bool bWaitForExit,
                bool bRaiseErrors, int /*aShowCommand*/) {
    struct stat info {};
    // stat follows a link, so a link to a file is started as that file.
    if (aFileName.empty() || stat(aFileName.c_str(), &info) != 0 || S_ISDIR(info.st_mode)) {
        return NotFound(aFileName, bRaiseErrors);
    }
    std::error_code ec;
    const std::filesystem::path path = std::filesystem::absolute(aFileName, ec);
    TStartTarget target;
    target.Shown = path.string();
    // Unlike OpenProgramIn, this checks execute permission for the calling user on the absolute
    // path.
    target.Executable = S_ISREG(info.st_mode) && access(path.c_str(), X_OK) == 0;
    target.WorkingDir = path.parent_path().string();
    return Start(target, aParameters, bWaitForExit, bRaiseErrors);
}

pid_t StartProgramIn(const TDir& folder, const std::string& relPath, const std::string& aParameters,
                     const TStartOptions& options, int& error) {
    TUniqueFd program;
    TUniqueFd cwd;
    TStartTarget target;
    error = OpenProgramIn(folder, relPath, program, cwd, target);
    // There is no document fallback here, so a file that is not a program is refused.
    if (error == 0 && !target.Executable) {
        error = EACCES;
    }
    if (error != 0) {
        return -1;
    }
    return SpawnInFolder(target.CwdFd, target.Name, target.ProgramFd, SplitCommandLine(aParameters),
                         options, error);
}

// Polls every 20 ms until the deadline. A zero timeout checks once and gives nothing while the
// child runs; a waitpid failure other than EINTR gives -1.
std::optional<int> WaitForExit(pid_t pid, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        const pid_t ended = ::waitpid(pid, &status, WNOHANG);
        if (ended == pid) {
            return ExitCodeOf(status);
        }
        if (ended < 0 && errno != EINTR) {
            return -1;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

int ExecuteFileIn(const TDir& folder, const std::string& relPath, const std::string& aParameters,
                  bool bWaitForExit, bool bRaiseErrors) {
    TUniqueFd program;
    TUniqueFd cwd;
    TStartTarget target;
    const int error = OpenProgramIn(folder, relPath, program, cwd, target);
    // Only a program that could not be opened counts as not found; a failed working folder still
    // goes to Start, which reports its errno.
    if (!program.Valid()) {
        return NotFound(folder.PathOf(relPath), bRaiseErrors);
    }
    return Start(target, aParameters, bWaitForExit, bRaiseErrors, error);
}

}  // namespace km
