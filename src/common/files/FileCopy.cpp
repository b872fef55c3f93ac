#include "common/files/FileCopy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "common/files/FileSystem.h"
#include "common/files/StagedFile.h"
#include "common/files/UniqueFd.h"

namespace km {
namespace {

constexpr std::size_t kCopyChunk = std::size_t{1} << 30;
constexpr std::size_t kFallbackBuffer = std::size_t{1} << 20;

// Moves the bytes from the start of in (where every caller leaves it) to
// out: shared where the file system can share them (a reflink; not asked
// where clone knows it cannot), else copied in the kernel where it can copy
// between these two files, else through a buffer. size is in's size: the
// copy stops there, which spares the call that would only find the end.
int CopyBytes(int in, int out, off_t size, TCloneProbe* clone) {
    if (!clone || clone->Worth()) {
        if (Fs().CloneFile(in, out) == 0) {
            return 0;
        }
        if (clone) {
            clone->Failed(errno);
        }
    }
    off_t left = size;
    bool anyCopied = false;
    while (left > 0) {
        const ssize_t n = Fs().CopyFileRange(
            in, out, static_cast<std::size_t>(std::min(left, static_cast<off_t>(kCopyChunk))));
        if (n > 0) {
            anyCopied = true;
            left -= n;
            continue;
        }
        if (n == 0) {
            return 0;  // the file shrank meanwhile
        }
        if (errno == EINTR) {
            continue;
        }
        if (anyCopied || (errno != EXDEV && errno != ENOSYS && errno != EINVAL &&
                          errno != EOPNOTSUPP && errno != EBADF)) {
            return errno;
        }
        break;
    }
    if (left == 0) {
        return 0;
    }
    std::vector<char> buffer(kFallbackBuffer);
    for (;;) {
        const ssize_t n = Fs().Read(in, buffer.data(), buffer.size());
        if (n == 0) {
            return 0;
        }
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        if (const int err = WriteAll(out, buffer.data(), static_cast<std::size_t>(n)); err != 0) {
            return err;
        }
    }
}

// The bytes, permission bits and times of the file st describes.
int CopyContent(int srcFd, const struct stat& st, int out, mode_t mode, TCloneProbe* clone) {
    if (const int err = CopyBytes(srcFd, out, st.st_size, clone); err != 0) {
        return err;
    }
    const timespec times[2] = {st.st_atim, st.st_mtim};
    if (Fs().Fchmod(out, mode & kCopiedModeBits) != 0 || Fs().Futimens(out, times) != 0) {
        return errno;
    }
    return 0;
}

int CopyStaged(int srcFd, const struct stat& st, int dstParent, const char* dstName, mode_t mode,
               bool replaceExisting, TCloneProbe* clone) {
    struct stat existing {};
    if (!replaceExisting && ::fstatat(dstParent, dstName, &existing, AT_SYMLINK_NOFOLLOW) == 0) {
        return EEXIST;  // spares the copy; Commit checks again
    }
    TStagedFile out;
    if (const int err = out.Create(dstParent); err != 0) {
        return err;
    }
    if (const int err = CopyContent(srcFd, st, out.Fd(), mode, clone); err != 0) {
        return err;
    }
    // Most copies land where nothing is yet; only an entry in the way needs
    // a look before it is replaced.
    const int err = out.Commit(dstName, false);
    if (err != EEXIST || !replaceExisting) {
        return err;
    }
    if (::fstatat(dstParent, dstName, &existing, AT_SYMLINK_NOFOLLOW) == 0 &&
        existing.st_dev == st.st_dev && existing.st_ino == st.st_ino) {
        // The source under another spelling or another link: a copy onto it
        // is the caller's mistake, not an update.
        return EINVAL;
    }
    return out.Commit(dstName, true);
}

// Written under its name: EEXIST, with nothing written, when a name is in
// the way.
int CopyInPlace(int srcFd, const struct stat& st, int dstParent, const char* dstName,
                TCloneProbe& clone) {
    TUniqueFd out(Fs().OpenAt(dstParent, dstName,
                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out.Valid()) {
        return errno;
    }
    int err = CopyContent(srcFd, st, out.Get(), st.st_mode, &clone);
    if (err == 0) {
        err = out.Reset();
    }
    if (err != 0) {
        Fs().UnlinkAt(dstParent, dstName, 0);
    }
    return err;
}

}  // namespace

void TCloneProbe::Failed(int error) {
    if (error == EOPNOTSUPP || error == EXDEV || error == EINVAL || error == ENOTTY ||
        error == ENOSYS) {
        fUnsupported.store(true, std::memory_order_relaxed);
    }
}

int CopyFileAt(int srcFd, int dstParent, const char* dstName, mode_t mode, bool replaceExisting) {
    struct stat st {};
    if (::fstat(srcFd, &st) != 0) {
        return errno;
    }
    return CopyStaged(srcFd, st, dstParent, dstName, mode, replaceExisting, nullptr);
}

int CopyOwnFileAt(int srcFd, int dstParent, const char* dstName, bool newFolder,
                  TCloneProbe& clone) {
    struct stat st {};
    if (::fstat(srcFd, &st) != 0) {
        return errno;
    }
    if (!S_ISREG(st.st_mode)) {
        return EINVAL;
    }
    if (newFolder) {
        if (const int err = CopyInPlace(srcFd, st, dstParent, dstName, clone); err != EEXIST) {
            return err;
        }
    }
    return CopyStaged(srcFd, st, dstParent, dstName, st.st_mode, true, &clone);
}

}  // namespace km
