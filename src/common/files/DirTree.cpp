#include "common/files/DirTree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "common/files/FileSystem.h"
#include "common/files/StagedFile.h"
#include "common/files/UniqueFd.h"

namespace km {
namespace {

constexpr std::size_t kCopyChunk = std::size_t{1} << 30;
constexpr std::size_t kFallbackBuffer = std::size_t{1} << 20;

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};
using TDirPtr = std::unique_ptr<DIR, DirCloser>;

// Moves the bytes from the start of in (where every caller leaves it) to
// out: shared where the file system can share them (a reflink), else copied
// in the kernel where it can copy between these two files, else through a
// buffer. size is in's size: the copy stops there, which spares the call
// that would only find the end.
int CopyBytes(int in, int out, off_t size) {
    if (Fs().CloneFile(in, out) == 0) {
        return 0;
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

}  // namespace

TUniqueFd OpenFolderAt(int parent, const char* name, bool followLink) {
    return TUniqueFd(
        ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | (followLink ? 0 : O_NOFOLLOW)));
}

bool ListNames(int dirFd, std::vector<std::string>& names,
               const std::function<bool(const char*)>& accept) {
    const int dup = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
    if (dup < 0) {
        return false;
    }
    TDirPtr dir(::fdopendir(dup));
    if (!dir) {
        ::close(dup);
        return false;
    }
    // The duplicate shares the descriptor's position with every earlier
    // listing of it.
    ::rewinddir(dir.get());
    errno = 0;
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != ".." && (!accept || accept(entry->d_name))) {
            names.emplace_back(name);
        }
        errno = 0;
    }
    return errno == 0;
}

int CopyFileAt(int srcFd, int dstParent, const char* dstName, mode_t mode, bool replaceExisting) {
    struct stat st {};
    if (::fstat(srcFd, &st) != 0) {
        return errno;
    }
    struct stat existing {};
    if (!replaceExisting && ::fstatat(dstParent, dstName, &existing, AT_SYMLINK_NOFOLLOW) == 0) {
        return EEXIST;  // spares the copy; Commit checks again
    }
    TStagedFile out;
    if (const int err = out.Create(dstParent); err != 0) {
        return err;
    }
    if (const int err = CopyBytes(srcFd, out.Fd(), st.st_size); err != 0) {
        return err;
    }
    const timespec times[2] = {st.st_atim, st.st_mtim};
    if (Fs().Fchmod(out.Fd(), mode & kCopiedModeBits) != 0 || Fs().Futimens(out.Fd(), times) != 0) {
        return errno;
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

bool DeleteEntryAt(int parent, const char* name, const std::function<bool()>& stop) {
    if (Fs().UnlinkAt(parent, name, 0) == 0) {
        return true;
    }
    if (errno != EISDIR) {
        return false;
    }
    // A directory we may not read, write or search is made accessible
    // first; it must be reached without reading it, and without a link.
    const TUniqueFd handle(::openat(parent, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!handle.Valid() || ::fstat(handle.Get(), &st) != 0) {
        return false;
    }
    const std::string reached = "/proc/self/fd/" + std::to_string(handle.Get());
    if ((st.st_mode & 0700) != 0700) {
        ::chmod(reached.c_str(), (st.st_mode & 07777) | 0700);
    }
    const TUniqueFd dir(::open(reached.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.Valid()) {
        return false;
    }
    std::vector<std::string> names;
    bool ok = ListNames(dir.Get(), names);
    for (const std::string& child : names) {
        if (stop && stop()) {
            return false;
        }
        ok = DeleteEntryAt(dir.Get(), child.c_str(), stop) && ok;
    }
    return ok && Fs().UnlinkAt(parent, name, AT_REMOVEDIR) == 0;
}

TPathSplit SplitPath(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return {".", path};
    }
    return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

}  // namespace km
