/*
 * Forwards each IFileSystem operation unchanged to the kernel call of the same name, and chooses
 * per thread which implementation Fs() hands out. That choice is a thread_local pointer that
 * TFileSystemScope sets and restores, or the single static TRealFileSystem when none is set.
 * ReadAll, ReadToEnd and WriteAll loop over Fs() rather than the kernel, so an installed file
 * system sees every partial read or write and can fail any one of them.
 */
#include "common/files/FileSystem.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace km {
namespace {

// Null means the real file system. Each scope saves the value it replaces and puts it back when it
// ends, so nested scopes must end in reverse order.
thread_local IFileSystem* tCurrent = nullptr;

}  // namespace

int TRealFileSystem::OpenAt(int dir, const char* name, int flags, mode_t mode) {
    return ::openat(dir, name, flags, mode);
}

int TRealFileSystem::MkdirAt(int dir, const char* name, mode_t mode) {
    return ::mkdirat(dir, name, mode);
}

int TRealFileSystem::RenameAt(int fromDir, const char* from, int toDir, const char* to,
                              unsigned flags) {
    // Plain renameat is used when no flag is asked for, so renameat2 is needed only for
    // RENAME_NOREPLACE or RENAME_EXCHANGE.
    return flags == 0 ? ::renameat(fromDir, from, toDir, to)
                      : ::renameat2(fromDir, from, toDir, to, flags);
}

int TRealFileSystem::UnlinkAt(int dir, const char* name, int flags) {
    return ::unlinkat(dir, name, flags);
}

int TRealFileSystem::LinkAt(int fromDir, const char* from, int toDir, const char* to, int flags) {
    return ::linkat(fromDir, from, toDir, to, flags);
}

int TRealFileSystem::SymlinkAt(const char* target, int dir, const char* name) {
    return ::symlinkat(target, dir, name);
}

ssize_t TRealFileSystem::Read(int fd, void* buffer, size_t size) {
    return ::read(fd, buffer, size);
}

ssize_t TRealFileSystem::Pread(int fd, void* buffer, size_t size, off_t offset) {
    return ::pread(fd, buffer, size, offset);
}

ssize_t TRealFileSystem::Write(int fd, const void* buffer, size_t size) {
    return ::write(fd, buffer, size);
}

ssize_t TRealFileSystem::CopyFileRange(int in, int out, size_t size) {
    // Null offsets make the kernel read and advance both files' own positions, as the interface
    // promises.
    return ::copy_file_range(in, nullptr, out, nullptr, size, 0);
}

int TRealFileSystem::CloneFile(int in, int out) {
    return ::ioctl(out, FICLONE, in);
}

int TRealFileSystem::Fsync(int fd) {
    return ::fsync(fd);
}

int TRealFileSystem::Ftruncate(int fd, off_t length) {
    return ::ftruncate(fd, length);
}

int TRealFileSystem::Fchmod(int fd, mode_t mode) {
    return ::fchmod(fd, mode);
}

int TRealFileSystem::Futimens(int fd, const timespec times[2]) {
    return ::futimens(fd, times);
}

IFileSystem& RealFileSystem() {
    static TRealFileSystem real;
    return real;
}

IFileSystem& Fs() {
    return tCurrent != nullptr ? *tCurrent : RealFileSystem();
}

TFileSystemScope::TFileSystemScope(IFileSystem& fileSystem) : fPrevious(tCurrent) {
    tCurrent = &fileSystem;
}

TFileSystemScope::~TFileSystemScope() {
    tCurrent = fPrevious;
}

ssize_t ReadAll(int fd, void* buffer, size_t size) {
    auto* bytes = static_cast<char*>(buffer);
    size_t done = 0;
    while (done < size) {
        const ssize_t n = Fs().Read(fd, bytes + done, size - done);
        // An interrupted read is retried without counting anything.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return -1;
        }
        // End of file ends the loop with what was read so far: asking 100 bytes of a 30-byte file
        // returns 30.
        if (n == 0) {
            break;
        }
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

std::optional<std::string> ReadToEnd(int fd, int64_t maxBytes) {
    std::string content;
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t n = ReadAll(fd, buffer, sizeof buffer);
        if (n < 0) {
            return std::nullopt;
        }
        content.append(buffer, static_cast<size_t>(n));
        // The bound is checked after appending, so exactly maxBytes passes and one byte more
        // fails. With maxBytes 10, an 11-byte file gives nothing. A maxBytes of 0 or below never
        // bounds.
        if (maxBytes > 0 && static_cast<int64_t>(content.size()) > maxBytes) {
            return std::nullopt;
        }
        // A short ReadAll means the end was reached. A file of exactly 64 KiB takes one more read
        // that returns 0 and appends nothing.
        if (static_cast<size_t>(n) < sizeof buffer) {
            return content;
        }
    }
}

int WriteAll(int fd, const void* buffer, size_t size) {
    const auto* bytes = static_cast<const char*>(buffer);
    for (size_t done = 0; done < size;) {
        const ssize_t n = Fs().Write(fd, bytes + done, size - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            // A write of 0 bytes would otherwise loop forever, so it is reported as ENOSPC. For a
            // failed call, errno is read before any other call can change it.
            return n < 0 ? errno : ENOSPC;
        }
        done += static_cast<size_t>(n);
    }
    return 0;
}

}  // namespace km
