#pragma once

// Where the installed product lives, looked up by path as the product's
// other programs do. The update run itself holds its folders instead
// (ProductFolders.h) and calls none of these; they stay for the programs and
// tests that ask by path. Every call reads the registry afresh; any thread
// may call.

#include <string>

#include "quorbel/model/UpdateTypes.h"

namespace qb {

// The product's installation folder ("InstallDir") ending with "/", or empty.
std::string GetInstallDir();
// The product's data folder ("DatabaseDir") ending with "/", or empty.
std::string GetDatabaseDir();
// The data folder followed by "config/", or empty when there is no data folder.
std::string GetConfigDir();

// Whether dir (with or without trailing "/") is a folder that a copy-in of an
// update may write: the product's installation folder, or an install
// package's "~qo" working folder in this user's private temporary folder.
bool IsCopyInTarget(const std::string& dir);

// The folders of one update type, as the table above places them.
struct TUpdateTypeDirs {
    const TUpdateType* Type = nullptr;
    // Ends with "/"; a bare "<type>/" when no data folder is recorded.
    std::string ArchiveDir;
    // Ends with "/", or empty (patch without an installation folder).
    std::string TargetDir;
    // True for the types whose target is replaced as a whole.
    bool DeleteAll = false;
};

// The folders of the update type aType. For "install" every call creates a
// new "~qo" working folder in the private temporary folder (and throws
// km::Exception when none can be made, see km::CreateTempWorkDir). Raises
// km::EInternalError "Unknown online update type: " + type for anything but
// the four types (compared with case).
TUpdateTypeDirs GetUpdateTypeDirs(const std::string& aType);

}  // namespace qb
