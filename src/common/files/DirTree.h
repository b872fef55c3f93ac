#pragma once

// Walking and deleting trees, and copying one file, relative to open
// directory descriptors (copying and moving whole trees: TreeCopy.h), so that a walk never leaves
// the tree through a symbolic link met on the way. These are the building blocks of the file
// operations in FileOps.h; they report failure by their result and never throw for file system
// errors. Any thread may call them; nothing is locked, so concurrent changes to the same trees give
// undefined (but contained) results.

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "common/files/UniqueFd.h"

namespace km {

// The permission bits a copy keeps: never set-uid or set-gid.
inline constexpr mode_t kCopiedModeBits = 01777;

// Deletes parent/name: a directory with everything in it (made writable
// where needed, so read-only content goes too), anything else as one entry.
// A symbolic link is removed as an entry and never followed. A failure does
// not stop the walk; stop (when given), asked before each entry of a
// folder, does. True when parent/name is gone.
bool DeleteEntryAt(int parent, const char* name, const std::function<bool()>& stop = {});

// Copies the bytes of the regular file open as srcFd (at its start) to
// dstParent/dstName with permission bits mode and the times of srcFd: shared
// with the source where the file system can (a reflink), else copied in the
// kernel where it can, else through a buffer. The copy is written to a
// new file in dstParent and put in place in one step (TStagedFile): an
// existing file or link of that name is replaced, never written into, so
// whoever has the old file open or mapped keeps it whole, other hard links
// of it keep the old content, and a failed copy leaves it unchanged. The new
// file belongs to the caller. With replaceExisting false an existing
// destination is an error (EEXIST); an existing destination that is the
// source file itself (another spelling or hard link) is refused (EINVAL).
// Returns 0 or an errno value.
int CopyFileAt(int srcFd, int dstParent, const char* dstName, mode_t mode, bool replaceExisting);

// The folder parent/name opened for reading; with followLink false never
// through a link. Invalid, with errno set, when it cannot be opened.
TUniqueFd OpenFolderAt(int parent, const char* name, bool followLink);

// Appends the names in the directory open as dirFd ("." and ".." left out;
// with accept, only the names it accepts) to names. The whole directory is
// read before this returns, so the caller may change it afterwards. False
// when the directory cannot be read.
bool ListNames(int dirFd, std::vector<std::string>& names,
               const std::function<bool(const char*)>& accept = {});

// The directory part of path (".", "/" or everything before the last "/")
// and its last component. path must not end in "/".
struct TPathSplit {
    std::string Parent;
    std::string Name;
};
TPathSplit SplitPath(const std::string& path);

}  // namespace km
