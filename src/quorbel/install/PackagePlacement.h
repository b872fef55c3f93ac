#pragma once

// Where a package archive waits for its installation, and when it goes.

#include <sys/stat.h>

#include <string>

#include "common/files/Dir.h"

namespace qb {

// Puts the package open as fd, found as name in from, where it waits:
// archiveName in folder. Moved when one rename does it; across file systems
// a copy is put in place in one step (copy then says which file it is) and
// the original in from goes (the open descriptor keeps it for unpacking).
// "" or why it failed.
std::string PlaceArchive(int fd, const km::TDir& from, const std::string& name,
                         const km::TDir& folder, const std::string& archiveName, struct stat& copy);

// Deletes name in folder when it still is the file open as fd, or the copy
// of it that copy (may be null) names: never a file someone put there in
// its place meanwhile. With trashHome it goes into the run's trash instead
// (km::DiscardEntryAt), its folder made in trashHome: never in the type's
// own folder, which a swap or a rollback moves.
void DeleteArchiveIfSame(const km::TDir& folder, const std::string& name, int fd,
                         const struct stat* copy = nullptr, const km::TDir* trashHome = nullptr);

}  // namespace qb
