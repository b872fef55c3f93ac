#pragma once

// Starting a program by its name in a folder held open: the name is looked up
// in that folder alone (one component, never a path), and the folder stays
// open in the program as descriptor 3, so that the program, and a script's
// interpreter, reach it as /dev/fd/3 whatever its path and whoever may walk
// that path. A script's $0 (and a program's argv[0]) is /dev/fd/3/<name>:
// `dirname "$0"` is its folder.

#include <sys/types.h>

#include <string>
#include <vector>

#include "common/base/SystemAccount.h"

namespace km {

// The descriptor on which a program started from a held folder finds it.
inline constexpr int kHeldFolderFd = 3;

// How a program is started.
struct TStartOptions {
    // In a session of its own (setsid): a terminal that closes, or a stop of
    // its starter, does not take it along.
    bool NewSession = false;
    // Its standard output goes where this process's standard error goes.
    bool OutputToStandardError = false;
    // When not -1: its standard output and standard error go to this
    // descriptor (a pipe's end the caller reads).
    int OutputFd = -1;
    // When given: its whole environment ("NAME=value" each) instead of this
    // process's.
    const std::vector<std::string>* Environment = nullptr;
    // When given (the caller is root): it runs as this account, with its
    // groups, and with no capability left.
    const TAccount* Account = nullptr;
    // Nothing it starts gains privileges (set-user-ID programs, file
    // capabilities): PR_SET_NO_NEW_PRIVS.
    bool NoNewPrivileges = false;
};

// Starts the program name (one component) of the folder held as folderFd,
// in that folder, with args after argv[0], as options say; the child gets
// standard input, output and error, the folder as kHeldFolderFd and no other
// descriptor, a clear signal mask and default signal handlers. name (a link
// there followed, as the start of any program follows it) must still be the
// file open as programFd. Its pid, or -1 with error set (ENOENT when name no
// longer names that file; otherwise what the account change or the start
// met, as the account finds it: EACCES for a folder or program it may not
// use).
pid_t SpawnInFolder(int folderFd, const std::string& name, int programFd,
                    const std::vector<std::string>& args, const TStartOptions& options, int& error);

}  // namespace km
