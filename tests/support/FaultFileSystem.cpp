/*
 * Each wrapper passes one call on to the real file system unless Fail says it must fail, in which
 * case it returns -1 with errno taken from the plan. FailAt and Before only store a plan. Fail
 * reads that plan under the mutex on every call, so a plan set before the code under test runs
 * applies from its next call on. Read and Pread both count as TFsOp::Read, so a plan on Read
 * counts the two together.
 */
#include "support/FaultFileSystem.h"

#include <cerrno>
#include <utility>

namespace kmtest {

const char* FsOpName(TFsOp op) {
    static constexpr const char* kNames[] = {
        "open",  "mkdir",           "rename", "unlink", "link",      "symlink", "read",
        "write", "copy_file_range", "clone",  "fsync",  "ftruncate", "fchmod",  "futimens"};
    // Names follow the order of TFsOp. Count, or anything past it, gets "?" instead of indexing
    // beyond the table.
    return op < TFsOp::Count ? kNames[static_cast<size_t>(op)] : "?";
}

void TFaultFileSystem::FailAt(TFsOp op, int nth, int error, bool sticky) {
    fOp = op;
    fNth = nth;
    fError = error;
    fSticky = sticky;
}

void TFaultFileSystem::Before(TFsOp op, int nth, std::function<void()> hook) {
    fHookOp = op;
    fHookNth = nth;
    fHook = std::move(hook);
}

bool TFaultFileSystem::Fail(TFsOp op) {
    std::function<void()> hook;
    bool fail = false;
    {
        // Helper threads of one extraction or copy call in at the same time.
        const std::lock_guard lock(fMutex);
        // Counters are 1-based per operation: the first Open makes fCalls[Open] 1, so FailAt(Open,
        // 1, ...) fails that very call.
        const int call = ++fCalls[static_cast<size_t>(op)];
        if (op == fHookOp && call == fHookNth && fHook) {
            // The hook is taken out of fHook, so it runs at most once. It runs after the lock is
            // released, so it can call into this same file system without blocking on the mutex.
            hook = std::exchange(fHook, nullptr);
        }
        // FailAt(Write, 3, ENOSPC, true) lets writes 1 and 2 through and fails writes 3, 4 and
        // onward. Without sticky, only write 3 fails. Calls of other operations never fail.
        fail = op == fOp && (call == fNth || (fSticky && call > fNth));
        fFired = fFired || fail;
    }
    if (hook) {
        hook();
    }
    if (fail) {
        // errno is set after the hook has run, so nothing the hook does can overwrite it before
        // the caller sees the -1.
        errno = fError;
    }
    return fail;
}

int TFaultFileSystem::OpenAt(int dir, const char* name, int flags, mode_t mode) {
    return Fail(TFsOp::Open) ? -1 : fReal.OpenAt(dir, name, flags, mode);
}

int TFaultFileSystem::MkdirAt(int dir, const char* name, mode_t mode) {
    return Fail(TFsOp::Mkdir) ? -1 : fReal.MkdirAt(dir, name, mode);
}

int TFaultFileSystem::RenameAt(int fromDir, const char* from, int toDir, const char* to,
                               unsigned flags) {
    return Fail(TFsOp::Rename) ? -1 : fReal.RenameAt(fromDir, from, toDir, to, flags);
}

int TFaultFileSystem::UnlinkAt(int dir, const char* name, int flags) {
    return Fail(TFsOp::Unlink) ? -1 : fReal.UnlinkAt(dir, name, flags);
}

int TFaultFileSystem::LinkAt(int fromDir, const char* from, int toDir, const char* to, int flags) {
    return Fail(TFsOp::Link) ? -1 : fReal.LinkAt(fromDir, from, toDir, to, flags);
}

int TFaultFileSystem::SymlinkAt(const char* target, int dir, const char* name) {
    return Fail(TFsOp::Symlink) ? -1 : fReal.SymlinkAt(target, dir, name);
}

ssize_t TFaultFileSystem::Read(int fd, void* buffer, size_t size) {
    return Fail(TFsOp::Read) ? -1 : fReal.Read(fd, buffer, size);
}

ssize_t TFaultFileSystem::Pread(int fd, void* buffer, size_t size, off_t offset) {
    return Fail(TFsOp::Read) ? -1 : fReal.Pread(fd, buffer, size, offset);
}

ssize_t TFaultFileSystem::Write(int fd, const void* buffer, size_t size) {
    return Fail(TFsOp::Write) ? -1 : fReal.Write(fd, buffer, size);
}

ssize_t TFaultFileSystem::CopyFileRange(int in, int out, size_t size) {
    return Fail(TFsOp::CopyRange) ? -1 : fReal.CopyFileRange(in, out, size);
}

int TFaultFileSystem::CloneFile(int in, int out) {
    return Fail(TFsOp::Clone) ? -1 : fReal.CloneFile(in, out);
}

int TFaultFileSystem::Fsync(int fd) {
    return Fail(TFsOp::Fsync) ? -1 : fReal.Fsync(fd);
}

int TFaultFileSystem::Ftruncate(int fd, off_t length) {
    return Fail(TFsOp::Truncate) ? -1 : fReal.Ftruncate(fd, length);
}

int TFaultFileSystem::Fchmod(int fd, mode_t mode) {
    return Fail(TFsOp::Chmod) ? -1 : fReal.Fchmod(fd, mode);
}

int TFaultFileSystem::Futimens(int fd, const timespec times[2]) {
    return Fail(TFsOp::Utimens) ? -1 : fReal.Futimens(fd, times);
}

}  // namespace kmtest
