/*
 * Answers by path where the product lives: each lookup reads the real world's settings afresh, and
 * the config and per-type folders are built from those paths. GetUpdateTypeDirs takes a type's
 * archive and target folders from its table row.
 */
#include "quorbel/model/InstallPaths.h"

#include <sys/stat.h>

#include "common/base/KmException.h"
#include "common/files/Dir.h"
#include "common/files/PathUtil.h"
#include "quorbel/model/ProductFolders.h"
#include "quorbel/model/SettingsNames.h"
#include "quorbel/model/UpdateWorld.h"

namespace qb {

std::string GetInstallDir() {
    return km::AddPathDelimiter(ReadValue(RealWorld().Settings, kInstallDirValue));
}

std::string GetDatabaseDir() {
    return km::AddPathDelimiter(ReadValue(RealWorld().Settings, kDatabaseDirValue));
}

std::string GetConfigDir() {
    const std::string dataDir = GetDatabaseDir();
    // A missing data folder gives empty text rather than a bare relative "config/".
    return dataDir.empty() ? std::string() : dataDir + "config/";
}

bool IsCopyInTarget(const std::string& dir) {
    try {
        return IsCopyInTargetOf(dir, GetInstallDir(), km::OpenPrivateTempDir());
    } catch (const std::exception&) {
        // If the private temporary folder cannot be opened, the check still runs, with an invalid
        // folder handle instead of throwing.
        return IsCopyInTargetOf(dir, GetInstallDir(), km::TDir());
    }
}

TUpdateTypeDirs GetUpdateTypeDirs(const std::string& aType) {
    const TUpdateType& type = UpdateTypeNamed(aType);
    TUpdateTypeDirs dirs;
    dirs.Type = &type;
    dirs.ArchiveDir = type.Archive == TArchiveFolder::NewTempFolder
                          ? km::CreateTempWorkDir("~qo", "")
                          : GetConfigDir() + type.Name + "/";
    dirs.TargetDir =
        type.Target == TTargetFolder::InstallFolder ? GetInstallDir() : dirs.ArchiveDir;
    dirs.DeleteAll = type.ReplaceAll;
    return dirs;
}

}  // namespace qb
