/*
 * Puts a package archive where it waits and later deletes it only while it is still that file.
 * PlaceArchive renames it, or across file systems copies it from the open descriptor and records
 * the copy's stat. DeleteArchiveIfSame accepts either the descriptor's file or that recorded copy.
 */
#include "quorbel/install/PackagePlacement.h"

#include <unistd.h>

#include <cerrno>

#include "common/base/SysError.h"
#include "common/files/FileCopy.h"
#include "common/files/FileSystem.h"
#include "common/files/Trash.h"

namespace qb {

std::string PlaceArchive(int fd, const km::TDir& from, const std::string& name,
                         const km::TDir& folder, const std::string& archiveName,
                         struct stat& copy) {
    // A rename within one file system moves the file in one step and leaves copy unfilled.
    if (km::Fs().RenameAt(from.Fd(), name.c_str(), folder.Fd(), archiveName.c_str(), 0) == 0) {
        return {};
    }
    // Only a cross-device failure (EXDEV) falls back to copying.
    if (errno != EXDEV) {
        return km::SysErrorMessage(errno) + ": " + folder.PathOf(archiveName);
    }
    ::lseek(fd, 0, SEEK_SET);
    if (const int err = km::CopyFileAt(fd, folder.Fd(), archiveName.c_str(), 0644, true);
        err != 0) {
        return km::SysErrorMessage(err) + ": " + folder.PathOf(archiveName);
    }
    // The copy is a new inode that fd does not name, so its stat is kept for DeleteArchiveIfSame
    // to recognise.
    folder.StatAt(archiveName, copy);
    // The open fd still reads the unlinked original.
    km::Fs().UnlinkAt(from.Fd(), name.c_str(), 0);
    return {};
}

void DeleteArchiveIfSame(const km::TDir& folder, const std::string& name, int fd,
                         const struct stat* copy, const km::TDir* trashHome) {
    struct stat opened {};
    struct stat named {};
    // A copy whose st_ino is 0, the zeroed value it has when never filled, matches nothing.
    if (folder.Valid() && ::fstat(fd, &opened) == 0 && folder.StatAt(name, named) == 0 &&
        (km::SameFile(opened, named) ||
         (copy != nullptr && copy->st_ino != 0 && km::SameFile(*copy, named)))) {
        if (trashHome != nullptr) {
            km::DiscardEntryAt(folder, name, *trashHome);
        } else {
            km::Fs().UnlinkAt(folder.Fd(), name.c_str(), 0);
        }
    }
}

}  // namespace qb
