/*
 * Derives a folder's mode from its own mode and its parent's, then applies it through Fs().Fchmod
 * only when the bits differ. FitFolderModesBelow walks the tree top-down, fitting each folder
 * before entering it, so every child is fitted against its parent's new mode.
 */
#include "common/files/FolderMode.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <vector>

#include "common/files/DirTree.h"
#include "common/files/FileSystem.h"
#include "common/files/UniqueFd.h"

namespace km {

mode_t FolderModeIn(mode_t parentMode, mode_t own) {
    // 03755 keeps set-group-ID, sticky, the owner's bits, and read and enter for others; 02070
    // adds the parent's set-group-ID and group bits. For example, own 0777 in a 02775 parent gives
    // 0755 | 02070 = 02775.
    return (own & 03755) | (parentMode & 02070);
}

int FitFolderMode(int dirFd, int parentFd, mode_t own) {
    struct stat parent {};
    struct stat st {};
    if (::fstat(parentFd, &parent) != 0 || ::fstat(dirFd, &st) != 0) {
        return errno;
    }
    const mode_t mode = FolderModeIn(parent.st_mode, own);
    if ((st.st_mode & 07777) == mode) {
        return 0;
    }
    return Fs().Fchmod(dirFd, mode) == 0 ? 0 : errno;
}

bool FitFolderModesBelow(int dirFd) {
    std::vector<std::string> names;
    if (!ListNames(dirFd, names)) {
        return false;
    }
    bool ok = true;
    for (const std::string& name : names) {
        struct stat st {};
        // Entries that vanished or are not folders, links included, are skipped.
        if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) {
            continue;
        }
        const TUniqueFd sub(
            ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        // ok comes last so one failure never stops the walk over the siblings. An unopenable
        // folder is neither fitted nor entered.
        ok = sub.Valid() && FitFolderMode(sub.Get(), dirFd, st.st_mode) == 0 &&
             FitFolderModesBelow(sub.Get()) && ok;
    }
    return ok;
}

}  // namespace km
