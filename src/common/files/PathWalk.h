#pragma once

// The one walker of a path: one component at a time, each opened by handle
// below the folder before it without following it (O_PATH | O_NOFOLLOW) and
// looked at on that handle, as systemd's chaseat() walks. What was looked at
// is what is used: a name that another account swaps for a link or another
// folder meanwhile changes nothing for the walk. Every path that the
// environment, the settings, an option or an archive names is reached
// through it; flags say what the walk asks of the path.

#include <sys/types.h>

#include <string>
#include <vector>

#include "common/files/UniqueFd.h"

namespace km {

// What a walk asks of the path: the flags below, or-ed together.

// Every component (the start "/" of an absolute path included, a folder
// made on the way too) must be root's or the running account's and
// writable by nobody else; a sticky folder of theirs that others may
// write (as /tmp) counts only as a parent of the rest (km::TOwnership).
inline constexpr unsigned kWalkOwnerRule = 1u << 0;
// With kWalkOwnerRule, an absolute walk follows a link whose owner is
// root or the running account (its folder passed the rule already), its
// target walked in its place under the same rule. Without it, a link
// anywhere on the path fails the walk with ELOOP; a walk beneath a
// folder never follows one.
inline constexpr unsigned kWalkTrustedLinks = 1u << 1;
// The last component must be a folder (ENOTDIR); the result is open
// O_RDONLY | O_DIRECTORY.
inline constexpr unsigned kWalkFolder = 1u << 2;
// The last component must be a regular file (EISDIR or EINVAL); the
// result is open O_RDONLY | O_NONBLOCK. Without kWalkFolder or
// kWalkRegularFile the result is an O_PATH handle of whatever is there.
inline constexpr unsigned kWalkRegularFile = 1u << 3;
// Missing components are made as folders (mode as given, the umask
// applies) and then walked as if they had been there.
inline constexpr unsigned kWalkMakeFolders = 1u << 4;
// A missing component ends the walk without failing it: the result is
// the folder reached, and Missing holds the rest. The rest could be made
// there by anybody first, so with kWalkOwnerRule that folder must not be
// writable by others at all.
inline constexpr unsigned kWalkMissingOk = 1u << 5;
// With kWalkOwnerRule, the last component itself may be a sticky folder
// others may write: the caller uses it only as the parent of what it
// makes and checks on its own handle.
inline constexpr unsigned kWalkLastIsParent = 1u << 6;
// With kWalkOwnerRule, a sticky folder others may write counts as
// nothing either: every folder on the way must be writable by nobody
// else, so that nobody else can have put a name or a hard link there.
inline constexpr unsigned kWalkNoStickyParents = 1u << 7;

struct TWalkResult {
    // What the walk reached (see the flags); invalid when it failed.
    TUniqueFd Fd;
    // Where it is, named without links: absolute for WalkPath, relative to
    // the start folder for WalkBeneath ("" for the start itself).
    std::string Path;
    // kWalkMissingOk: the components not found below Path, joined by "/".
    std::string Missing;
    // kWalkMakeFolders: the folders this walk made, as paths like Path's,
    // outermost first.
    std::vector<std::string> Made;
    // 0, or the errno value of the failure.
    int Error = 0;
    // Which component failed and why, for the debug log ("" when it did not).
    std::string Why;

    bool Ok() const { return Error == 0; }
};

// Walks the absolute path from "/". "." is skipped and ".." steps back to
// the folder before (never above "/"). A relative path fails with EINVAL,
// a path that holds a NUL byte too. folderMode: kWalkMakeFolders.
TWalkResult WalkPath(const std::string& path, unsigned flags, mode_t folderMode = 0755);

// Walks the relative path below the held folder dir and never out of it:
// ".." and an absolute path fail with EXDEV, any link with ELOOP; "." and
// empty components are skipped. dir itself is not checked. folderMode:
// kWalkMakeFolders.
TWalkResult WalkBeneath(int dir, const std::string& path, unsigned flags, mode_t folderMode = 0755);

}  // namespace km
