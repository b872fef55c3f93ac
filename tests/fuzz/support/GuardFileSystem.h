#pragma once

// A file system for fuzz targets that lets the code under test change
// nothing outside one folder. Every call that makes, changes, renames or
// removes an entry is judged where the kernel would carry it out: the path
// of the folder handle, then the name as far as the C string reaches (a NUL
// ends it there, whatever the caller's string held), with "." and ".." and
// every link on the way resolved. One outside aborts the process before the
// call is made, naming it. Reads go anywhere; everything else is the real
// file system.

#include <string>

#include "common/files/FileSystem.h"

namespace kmfuzz {

// Where name, relative to the folder open as dir (AT_FDCWD: the working
// folder), leads the kernel; the last component is resolved only with
// followLast.
std::string PathAt(int dir, const char* name, bool followLast);

class TGuardFileSystem : public km::IFileSystem {
  public:
    // Allows changes at and below folder, an existing folder.
    explicit TGuardFileSystem(const std::string& folder);

    int OpenAt(int dir, const char* name, int flags, mode_t mode) override;
    int MkdirAt(int dir, const char* name, mode_t mode) override;
    int RenameAt(int fromDir, const char* from, int toDir, const char* to, unsigned flags) override;
    int UnlinkAt(int dir, const char* name, int flags) override;
    int LinkAt(int fromDir, const char* from, int toDir, const char* to, int flags) override;
    int SymlinkAt(const char* target, int dir, const char* name) override;
    ssize_t Read(int fd, void* buffer, size_t size) override;
    ssize_t Pread(int fd, void* buffer, size_t size, off_t offset) override;
    ssize_t Write(int fd, const void* buffer, size_t size) override;
    ssize_t CopyFileRange(int in, int out, size_t size) override;
    int CloneFile(int in, int out) override;
    int Fsync(int fd) override;
    int Ftruncate(int fd, off_t length) override;
    int Fchmod(int fd, mode_t mode) override;
    int Futimens(int fd, const timespec times[2]) override;

  private:
    void Check(const char* call, int dir, const char* name, bool followLast) const;
    void CheckFd(const char* call, int fd) const;
    bool Inside(const std::string& path) const;

    std::string fRoot;
    km::IFileSystem& fReal = km::RealFileSystem();
};

}  // namespace kmfuzz
