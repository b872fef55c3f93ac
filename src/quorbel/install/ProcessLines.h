#pragma once

// The lines of the kernel's process files that the update lock reads: an
// flock's line in /proc/locks or in an fdinfo file, and the Uid line of a
// process's status file. Numbers are read by the bounded number parse: a
// line that does not have the kernel's form names no lock and no account,
// never pid 0 or a number cut to fit.

#include <sys/types.h>

#include <optional>
#include <string_view>

namespace qb {

struct TFlockLine {
    // The process that took the lock, as this process's pid namespace sees
    // it; nothing where the kernel cannot name it here (0: a process of
    // another namespace, or one gone there; below 0: a lock of another
    // machine).
    std::optional<pid_t> Taker;
    // The locked file: its device (major and minor in hex, as the kernel
    // writes them) and inode.
    dev_t Device = 0;
    ino_t Inode = 0;
};

// A held flock's line ("1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF"),
// or nothing: a waiter's line ("1: -> FLOCK ..."), another kind of lock or
// anything malformed.
std::optional<TFlockLine> ParseFlockLine(std::string_view line);

// The real account of a status file's "Uid:" line ("Uid:\t1000\t1000\t1000
// \t1000"), nothing for another line or a malformed one.
std::optional<uid_t> ParseRealUidLine(std::string_view line);

}  // namespace qb
