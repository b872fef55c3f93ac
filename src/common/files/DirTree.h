#pragma once

// Walking and deleting trees relative to open directory descriptors, so
// that a walk never leaves the tree through a symbolic link met on the way.
// These are the building blocks of the file operations in FileOps.h, with
// the copy of one file (FileCopy.h) and of whole trees (TreeCopy.h). They
// report failure by their result and never throw for file system errors.
// Any thread may call them; nothing is locked, so concurrent changes to the
// same trees give undefined (but contained) results.

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "common/files/UniqueFd.h"

namespace km {

// Deletes parent/name: a directory with everything in it (made writable
// where needed, so read-only content goes too), anything else as one entry.
// A symbolic link is removed as an entry and never followed. A failure does
// not stop the walk; stop (when given), asked before each entry of a
// folder, does. True when parent/name is gone.
bool DeleteEntryAt(int parent, const char* name, const std::function<bool()>& stop = {});

// The folder parent/name opened for reading; with followLink false never
// through a link. Invalid, with errno set, when it cannot be opened.
TUniqueFd OpenFolderAt(int parent, const char* name, bool followLink);

// Appends the names in the directory open as dirFd ("." and ".." left out;
// with accept, only the names it accepts) to names. The whole directory is
// read before this returns, so the caller may change it afterwards. False
// when the directory cannot be read.
bool ListNames(int dirFd, std::vector<std::string>& names,
               const std::function<bool(const char*)>& accept = {});

// An entry of a directory, and whether the directory said it was a regular
// file: a hint only, which may be out of date, and false where the file
// system does not say.
struct TListedEntry {
    std::string Name;
    bool Regular = false;
};

// Appends the entries in the directory open as dirFd to entries, as
// ListNames does with its names.
bool ListEntries(int dirFd, std::vector<TListedEntry>& entries);

// The directory part of path (".", "/" or everything before the last "/")
// and its last component. path must not end in "/".
struct TPathSplit {
    std::string Parent;
    std::string Name;
};
TPathSplit SplitPath(const std::string& path);

}  // namespace km
