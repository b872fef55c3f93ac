/*
 * Deletes a fetched package's file from the run's folder unless the package was moved elsewhere.
 */
#include "quorbel/sources/FetchedPackage.h"

#include "common/files/FileSystem.h"

namespace qb {

TFetchedPackage::~TFetchedPackage() {
    // Without a held folder or a name there is nothing to delete.
    if (!Moved && Folder.Valid() && !Name.empty()) {
        // The unlink's result is not checked, so a failed delete passes silently.
        km::Fs().UnlinkAt(Folder.Fd(), Name.c_str(), 0);
    }
}

}  // namespace qb
