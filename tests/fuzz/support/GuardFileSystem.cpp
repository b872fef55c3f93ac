#include "support/GuardFileSystem.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <string_view>
#include <vector>

#include "common/base/TextUtil.h"
#include "support/FuzzCheck.h"

namespace kmfuzz {
namespace {

// The kernel gives up after as many links on one path.
constexpr int kMaxLinks = 40;

std::deque<std::string> Components(std::string_view path) {
    std::deque<std::string> parts;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        end = end == std::string_view::npos ? path.size() : end;
        if (end > start) {
            parts.emplace_back(path.substr(start, end - start));
        }
        start = end + 1;
    }
    return parts;
}

std::string Joined(const std::vector<std::string>& parts) {
    std::string path;
    for (const std::string& part : parts) {
        path += "/" + part;
    }
    return path.empty() ? "/" : path;
}

// The path an open descriptor names (the working folder for AT_FDCWD),
// without the mark of a deleted file; "" for what has none.
std::string FdPath(int fd) {
    std::error_code error;
    std::string path =
        fd == AT_FDCWD
            ? std::filesystem::current_path(error).string()
            : std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), error).string();
    if (error) {
        return {};
    }
    constexpr std::string_view kDeleted = " (deleted)";
    if (path.ends_with(kDeleted)) {
        path.resize(path.size() - kDeleted.size());
    }
    return path;
}

bool Writes(int flags) {
    return (flags & O_ACCMODE) != O_RDONLY || (flags & (O_CREAT | O_TRUNC)) != 0 ||
           (flags & O_TMPFILE) == O_TMPFILE;
}

}  // namespace

std::string PathAt(int dir, const char* name, bool followLast) {
    const std::string_view rest(name);
    std::vector<std::string> done;
    std::deque<std::string> pending = Components(rest);
    if (!rest.starts_with('/')) {
        for (std::string& part : Components(FdPath(dir))) {
            done.push_back(std::move(part));
        }
    }
    int links = 0;
    while (!pending.empty()) {
        std::string part = std::move(pending.front());
        pending.pop_front();
        if (part == ".") {
            continue;
        }
        if (part == "..") {
            if (!done.empty()) {
                done.pop_back();
            }
            continue;
        }
        done.push_back(std::move(part));
        if (pending.empty() && !followLast) {
            break;
        }
        struct stat st {};
        const std::string path = Joined(done);
        if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
            continue;
        }
        std::error_code error;
        const std::string target = std::filesystem::read_symlink(path, error).string();
        FuzzCheck(!error && ++links <= kMaxLinks, "a link that cannot be followed: " + path);
        done.pop_back();
        if (target.starts_with('/')) {
            done.clear();
        }
        std::deque<std::string> more = Components(target);
        pending.insert(pending.begin(), more.begin(), more.end());
    }
    return Joined(done);
}

TGuardFileSystem::TGuardFileSystem(const std::string& folder)
    : fRoot(std::filesystem::canonical(folder).string()) {}

bool TGuardFileSystem::Inside(const std::string& path) const {
    return path == fRoot || path.starts_with(fRoot + "/");
}

void TGuardFileSystem::Check(const char* call, int dir, const char* name, bool followLast) const {
    const std::string path = PathAt(dir, name, followLast);
    if (!Inside(path)) {
        FuzzFault(std::string("a change outside ") + fRoot + ": " + call + " of " + path +
                  " (the name \"" + km::PrintableText(name) + "\" below " + FdPath(dir) + ")");
    }
}

void TGuardFileSystem::CheckFd(const char* call, int fd) const {
    const std::string path = FdPath(fd);
    // Pipes, sockets and files in memory have no place in the tree.
    if (!path.starts_with('/') || path.starts_with("/memfd:")) {
        return;
    }
    if (!Inside(path)) {
        FuzzFault(std::string("a change outside ") + fRoot + ": " + call + " of " + path);
    }
}

int TGuardFileSystem::OpenAt(int dir, const char* name, int flags, mode_t mode) {
    if (Writes(flags)) {
        Check("open", dir, name, (flags & O_NOFOLLOW) == 0);
    }
    return fReal.OpenAt(dir, name, flags, mode);
}

int TGuardFileSystem::MkdirAt(int dir, const char* name, mode_t mode) {
    Check("mkdir", dir, name, false);
    return fReal.MkdirAt(dir, name, mode);
}

int TGuardFileSystem::RenameAt(int fromDir, const char* from, int toDir, const char* to,
                               unsigned flags) {
    Check("rename", fromDir, from, false);
    Check("rename", toDir, to, false);
    return fReal.RenameAt(fromDir, from, toDir, to, flags);
}

int TGuardFileSystem::UnlinkAt(int dir, const char* name, int flags) {
    Check("unlink", dir, name, false);
    return fReal.UnlinkAt(dir, name, flags);
}

int TGuardFileSystem::LinkAt(int fromDir, const char* from, int toDir, const char* to, int flags) {
    Check("link", toDir, to, false);
    return fReal.LinkAt(fromDir, from, toDir, to, flags);
}

int TGuardFileSystem::SymlinkAt(const char* target, int dir, const char* name) {
    Check("symlink", dir, name, false);
    return fReal.SymlinkAt(target, dir, name);
}

ssize_t TGuardFileSystem::Read(int fd, void* buffer, size_t size) {
    return fReal.Read(fd, buffer, size);
}

ssize_t TGuardFileSystem::Pread(int fd, void* buffer, size_t size, off_t offset) {
    return fReal.Pread(fd, buffer, size, offset);
}

ssize_t TGuardFileSystem::Write(int fd, const void* buffer, size_t size) {
    CheckFd("write", fd);
    return fReal.Write(fd, buffer, size);
}

ssize_t TGuardFileSystem::CopyFileRange(int in, int out, size_t size) {
    CheckFd("copy_file_range", out);
    return fReal.CopyFileRange(in, out, size);
}

int TGuardFileSystem::CloneFile(int in, int out) {
    CheckFd("FICLONE", out);
    return fReal.CloneFile(in, out);
}

int TGuardFileSystem::Fsync(int fd) {
    return fReal.Fsync(fd);
}

int TGuardFileSystem::Ftruncate(int fd, off_t length) {
    CheckFd("ftruncate", fd);
    return fReal.Ftruncate(fd, length);
}

int TGuardFileSystem::Fchmod(int fd, mode_t mode) {
    CheckFd("fchmod", fd);
    return fReal.Fchmod(fd, mode);
}

int TGuardFileSystem::Futimens(int fd, const timespec times[2]) {
    CheckFd("futimens", fd);
    return fReal.Futimens(fd, times);
}

}  // namespace kmfuzz
