#pragma once

// Copying and moving whole trees, built on DirTree.h; a folder's files are
// copied on every core: the calling thread walks the tree and
// makes its folders in order, helper threads (WorkerThreads.h) copy the
// files it finds (the files of one folder by one thread), and each folder gets its mode and times
// once the last of its files is in place (a file put into a folder changes the folder's times).

#include <sys/stat.h>

namespace km {

// Copies the entry srcParent/srcName to dstParent/dstName:
// - a regular file replaces an existing file or link of that name as
//   CopyFileAt does and gets the source's permission bits (without
//   set-uid/set-gid) and times;
// - a directory is merged into an existing directory (or a link to one),
//   which keeps its own permission bits and times, or created when missing
//   and then given the source's permission bits and times once its content
//   is copied; hidden entries are copied like any other;
// - a symbolic link is copied as a link (its target is never read).
// Into a folder it made itself the copy writes each file under its own name
// at once (CopyOwnFileAt): a kill leaves a file part-written there, in a
// folder still without its mode and times.
// Other entry types fail. A failure does not stop the walk: the remaining
// entries are still copied. True when everything was copied.
bool CopyEntryAt(int srcParent, const char* srcName, int dstParent, const char* dstName);

// Moves srcParent/srcName to dstParent/dstName with rename(2); an existing
// directory at the destination is merged into (entries moved one by one,
// existing files replaced), and an entry on another file system is copied
// with CopyEntryAt and then deleted. True when everything was moved.
bool MoveEntryAt(int srcParent, const char* srcName, int dstParent, const char* dstName);

// Copies the folder srcParent/srcName (st: what fstatat without following a
// link gave for it) to dstParent/dstName as CopyEntryAt describes for a
// folder. A failure does not stop the walk. True when everything was copied.
bool CopyFolderAt(int srcParent, const char* srcName, const struct stat& st, int dstParent,
                  const char* dstName);

}  // namespace km
