#pragma once

// Copying one file relative to open directory descriptors: the building
// block of the tree copy (TreeCopy.h) and of every copy the engine makes.
// Returns 0 or an errno value; never throws for file system errors.

#include <sys/types.h>

#include <atomic>

namespace km {

// The permission bits a copy keeps: never set-uid or set-gid.
inline constexpr mode_t kCopiedModeBits = 01777;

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
int CopyFileAt(int srcFd, int dstParent, const char* dstName, mode_t mode, bool replaceExisting);

// What the copies of one tree learn about its file systems: where sharing a
// file's bytes (a reflink) is not supported, the copies that follow do not
// ask again. Safe to share between threads. A wrong guess (one file's
// refusal, a tree that spans file systems) only means that later files are
// copied instead of shared; never a wrong or failed copy.
class TCloneProbe {
  public:
    bool Worth() const { return !fUnsupported.load(std::memory_order_relaxed); }
    // After a failed attempt, with its errno value.
    void Failed(int error);

  private:
    std::atomic<bool> fUnsupported{false};
};

// Copies the file open as srcFd to dstParent/dstName as CopyFileAt does
// with replaceExisting, with srcFd's own permission bits (without
// set-uid/set-gid); anything but a regular file is refused (EINVAL). In a
// folder the caller made empty for the copy, and that no one else writes
// (newFolder), the file is written under its own name at once and removed
// again when the copy fails: nothing is there to replace, and a kill leaves
// it part-written in a folder that is itself unfinished.
int CopyOwnFileAt(int srcFd, int dstParent, const char* dstName, bool newFolder,
                  TCloneProbe& clone);

}  // namespace km
