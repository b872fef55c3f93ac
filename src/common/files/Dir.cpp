/*
 * Wraps an open directory descriptor and resolves relative names from it. Sub and OpenBeneath go
 * through OpenDirBeneath, which tries openat2 first and falls back to a component walk. OpenInside
 * lets links inside the folder be followed, and checks the reached path itself when openat2 is
 * absent. gNoOpenat2 is shared by all threads; relaxed order is enough because it only ever turns
 * true.
 */
#include "common/files/Dir.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

#include "common/files/FileSystem.h"
#include "common/files/PathWalk.h"
#include "common/files/SafeName.h"

namespace km {
namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

// Whether the kernel knows openat2; learnt at the first call.
std::atomic<bool> gNoOpenat2{false};

// Strips the outer slashes only: "/a//b/" becomes "a//b", and "///" becomes "".
std::string TrimSlashes(const std::string& path) {
    size_t start = 0;
    while (start < path.size() && path[start] == '/') {
        ++start;
    }
    size_t end = path.size();
    while (end > start && path[end - 1] == '/') {
        --end;
    }
    return path.substr(start, end - start);
}

int OpenDirBeneath(int dir, const std::string& rel) {
    if (HasNulByte(rel)) {
        errno = EINVAL;
        return -1;
    }
    // An empty path is the folder itself; a new descriptor is returned so the caller always owns
    // what it gets.
    if (rel.empty()) {
        return ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
    }
    if (!gNoOpenat2.load(std::memory_order_relaxed)) {
        open_how how{};
        how.flags = kDirFlags;
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
        const long fd = ::syscall(SYS_openat2, dir, rel.c_str(), &how, sizeof how);
        // Any error but ENOSYS, such as ELOOP or EXDEV, is final. Only a kernel without openat2
        // sends the call on to the walk, and later calls here skip the syscall.
        if (fd >= 0 || errno != ENOSYS) {
            return static_cast<int>(fd);
        }
        gNoOpenat2.store(true, std::memory_order_relaxed);
    }
    // An older kernel: one component at a time, never through a link and
    // never upwards.
    TWalkResult walk = WalkBeneath(dir, rel, kWalkFolder);
    if (!walk.Ok()) {
        errno = walk.Error;
        return -1;
    }
    return walk.Fd.Release();
}

}  // namespace

TDir::TDir(TUniqueFd fd, std::string path) : fFd(std::move(fd)), fPath(std::move(path)) {
    if (!fPath.empty() && fPath.back() != '/') {
        // The slash lets PathOf join by plain concatenation; an empty path stays empty.
        fPath += '/';
    }
}

TDir TDir::Open(const std::string& path, bool noFollow) {
    TUniqueFd fd(::open(path.c_str(), kDirFlags | (noFollow ? O_NOFOLLOW : 0)));
    if (!fd.Valid()) {
        return {};
    }
    return {std::move(fd), path};
}

TDir TDir::Sub(const std::string& relPath) const {
    const std::string rel = TrimSlashes(relPath);
    TUniqueFd fd(OpenDirBeneath(Fd(), rel));
    if (!fd.Valid()) {
        return {};
    }
    // Path "/srv/x/" with relPath "/a/b/" gives the text "/srv/x/a/b/".
    return {std::move(fd), PathOf(rel)};
}

int TDir::OpenBeneath(const std::string& relPath, int flags, mode_t mode) const {
    const std::string rel = TrimSlashes(relPath);
    const size_t slash = rel.rfind('/');
    const std::string leaf = slash == std::string::npos ? rel : rel.substr(slash + 1);
    // The leaf goes straight to openat, where ".." would climb above the parent that was checked;
    // it must be a real name.
    if (leaf.empty() || leaf == "." || leaf == ".." || HasNulByte(rel)) {
        errno = EINVAL;
        return -1;
    }
    if (slash == std::string::npos) {
        return Fs().OpenAt(Fd(), leaf.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
    }
    const TUniqueFd parent(OpenDirBeneath(Fd(), rel.substr(0, slash)));
    if (!parent.Valid()) {
        return -1;
    }
    // O_NOFOLLOW makes a leaf that is a link fail; parent is closed on return.
    return Fs().OpenAt(parent.Get(), leaf.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
}

int TDir::OpenInside(const std::string& relPath, int flags) const {
    // An absolute path is refused with EXDEV, as openat2 with RESOLVE_BENEATH refuses it.
    if (relPath.empty() || relPath.front() == '/') {
        errno = EXDEV;
        return -1;
    }
    if (HasNulByte(relPath)) {
        errno = EINVAL;
        return -1;
    }
    open_how how{};
    how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    const long fd = ::syscall(SYS_openat2, Fd(), relPath.c_str(), &how, sizeof how);
    if (fd >= 0 || errno != ENOSYS) {
        return static_cast<int>(fd);
    }
    // An older kernel: opened as it resolves, then the path it reached must
    // lie below this folder.
    TUniqueFd opened(::openat(Fd(), relPath.c_str(), flags | O_CLOEXEC));
    if (!opened.Valid()) {
        return -1;
    }
    char self[64];
    char reached[4096];
    char here[4096];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", opened.Get());
    const ssize_t n = ::readlink(self, reached, sizeof reached - 1);
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", Fd());
    const ssize_t m = ::readlink(self, here, sizeof here - 1);
    if (n <= 0 || m <= 0) {
        return -1;
    }
    const std::string inside(reached, static_cast<size_t>(n));
    // The folder text gets a trailing slash, so that "/pkg" does not accept "/pkg2/file".
    const std::string folder = std::string(here, static_cast<size_t>(m)) + "/";
    if (!inside.starts_with(folder)) {
        errno = EXDEV;
        return -1;
    }
    return opened.Release();
}

int TDir::StatAt(const std::string& name, struct stat& st) const {
    if (HasNulByte(name)) {
        // Returns the error number itself, not -1 as the open methods do.
        return EINVAL;
    }
    return ::fstatat(Fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
}

int TDir::Stat(struct stat& st) const {
    return ::fstat(Fd(), &st) == 0 ? 0 : errno;
}

TDir TDir::Dup() const {
    // fPath already ends in a slash, so the copy keeps it unchanged.
    TUniqueFd fd(::fcntl(Fd(), F_DUPFD_CLOEXEC, 0));
    if (!fd.Valid()) {
        return {};
    }
    return {std::move(fd), fPath};
}

std::optional<std::string> ReadFileBeneath(const TDir& dir, const std::string& relPath,
                                           int64_t maxBytes) {
    // O_NONBLOCK keeps the open of a FIFO from waiting for a writer.
    const TUniqueFd fd(dir.OpenBeneath(relPath, O_RDONLY | O_NONBLOCK));
    if (!fd.Valid()) {
        return std::nullopt;
    }
    return ReadToEnd(fd.Get(), maxBytes);
}

bool SameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace km
