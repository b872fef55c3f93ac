#pragma once

// Copying a folder with everything in it, as CopyEntryAt (DirTree.h) does,
// with the files copied on every core: the calling thread walks the tree and
// makes its folders in order, helper threads (WorkerThreads.h) copy the
// files it finds (the files of one folder by one thread), and each folder gets its mode and times
// once the last of its files is in place (a file put into a folder changes the folder's times).

#include <sys/stat.h>

namespace km {

// Copies the folder srcParent/srcName (st: what fstatat without following a
// link gave for it) to dstParent/dstName as CopyEntryAt describes for a
// folder. A failure does not stop the walk. True when everything was copied.
bool CopyFolderAt(int srcParent, const char* srcName, const struct stat& st, int dstParent,
                  const char* dstName);

}  // namespace km
