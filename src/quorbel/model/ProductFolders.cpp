/*
 * Reads the folders the product's installer recorded in the settings store and opens each absolute
 * one once, so later steps reach them through handles rather than by name. The constructor keeps
 * the data folder's open error, which DataFolderProblem turns into a problem. EnsureConfig creates
 * the configuration folder only under a held data folder. PrivateTemp and KeptDownloads open their
 * folders lazily on first use. IsCopyInTarget decides whether a path may be written by a copy-in.
 */
#include "quorbel/model/ProductFolders.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/base/KmDebug.h"
#include "common/base/SysError.h"
#include "common/files/FileOps.h"
#include "common/files/FolderMode.h"
#include "common/files/Ownership.h"
#include "common/files/PathUtil.h"
#include "common/files/TrustedFolder.h"
#include "common/files/WorkDir.h"
#include "quorbel/model/SettingsNames.h"
#include "quorbel/model/UpdateWorld.h"

namespace qb {
namespace {

bool IsAbsolute(const std::string& path) {
    return !path.empty() && path.front() == '/';
}

bool IsFolder(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

TProblem ProductSetupProblem(ISettingsStore& settings) {
    const std::string installDir = ReadValue(settings, kInstallDirValue);
    const std::string dataDir = ReadValue(settings, kDatabaseDirValue);
    if (installDir.empty()) {
        return {TProblemId::NoInstallFolder, {}};
    }
    if (dataDir.empty()) {
        return {TProblemId::NoDataFolder, {}};
    }
    // The installation folder is checked before the data folder, and a relative path is reported
    // as missing too, with its trailing "/" removed.
    for (const std::string& folder : {installDir, dataDir}) {
        if (!IsAbsolute(folder) || !IsFolder(folder)) {
            return {TProblemId::FolderMissing, {km::RemovePathDelimiter(folder)}};
        }
    }
    return {};
}

TProductFolders::TProductFolders(ISettingsStore& settings)
    : fInstallPath(km::AddPathDelimiter(ReadValue(settings, kInstallDirValue))) {
    const std::string dataDir = km::AddPathDelimiter(ReadValue(settings, kDatabaseDirValue));
    // A folder that is not absolute would be relative to whatever the
    // current folder is: never one of the product's.
    if (IsAbsolute(dataDir)) {
        fData = km::TDir::Open(dataDir);
        // errno is read straight after Open, before any other call can change it, so
        // DataFolderProblem can report why the open failed.
        fDataError = fData.Valid() ? 0 : errno;
        // fConfigPath is set only for an absolute data folder, so an empty fConfigPath later means
        // NoDataFolder, even when a relative path was recorded.
        fConfigPath = dataDir + "config/";
        fConfig = km::TDir::Open(fConfigPath);
    }
    if (IsAbsolute(fInstallPath)) {
        fInstall = km::TDir::Open(fInstallPath);
    }
}

TProblem TProductFolders::DataFolderProblem() const {
    if (fConfigPath.empty()) {
        return {TProblemId::NoDataFolder, {}};
    }
    if (fData.Valid()) {
        return {};
    }
    // Removes "config/" and the "/" before it: "/srv/db/config/" (15 characters) minus 8 gives
    // "/srv/db".
    const std::string dataDir = fConfigPath.substr(0, fConfigPath.size() - 8);
    // Only a name that is not there, or is not a folder, counts as missing; any other error, such
    // as a denied permission, becomes PlaceFailed with the system's text.
    if (fDataError == ENOENT || fDataError == ENOTDIR) {
        return {TProblemId::FolderMissing, {dataDir}};
    }
    return {TProblemId::PlaceFailed, {km::SysErrorMessage(fDataError) + ": " + dataDir}};
}

bool TProductFolders::EnsureConfig() {
    if (fConfig.Valid()) {
        return true;
    }
    // Made only inside the data folder the installer left: a missing data
    // folder is reported, never made up.
    if (!fData.Valid()) {
        return false;
    }
    try {
        km::ForceDirectories(km::RemovePathDelimiter(fConfigPath));
    } catch (const std::exception&) {
        return false;
    }
    fConfig = km::TDir::Open(fConfigPath);
    // Shared with the product's group as the data folder is, when the run
    // made it.
    if (fConfig.Valid() && fData.Valid()) {
        struct stat st {};
        // The mode is fitted to the data folder's only when this account owns the folder, so a
        // folder made by another account is left as it is.
        if (fConfig.Stat(st) == 0 && km::IsOwnedByUs(st)) {
            km::FitFolderMode(fConfig.Fd(), fData.Fd());
        }
    }
    return fConfig.Valid();
}

const km::TDir& TProductFolders::PrivateTemp() {
    if (!fPrivateTemp.Valid()) {
        fPrivateTemp = km::OpenPrivateTempDir();
    }
    return fPrivateTemp;
}

const km::TDir& TProductFolders::KeptDownloads(const std::string& dir) {
    if (fKeptDownloads.Valid()) {
        return fKeptDownloads;
    }
    if (!dir.empty()) {
        std::string why;
        // When this fails, fKeptDownloads stays invalid, so a later call with dir tries the
        // trusted folder again.
        fKeptDownloads = km::OpenTrustedFolder(dir, false, why);
        if (!fKeptDownloads.Valid()) {
            km::DebugWarning("downloads are not kept in " + dir + ": " + why);
        }
    }
    // The fallback may throw, as PrivateTemp does.
    return fKeptDownloads.Valid() ? fKeptDownloads : PrivateTemp();
}

bool IsCopyInTargetOf(const std::string& dir, const std::string& installPath,
                      const km::TDir& privateTemp) {
    const std::string path = km::RemovePathDelimiter(dir);
    if (!installPath.empty() && path == km::RemovePathDelimiter(installPath)) {
        return true;
    }
    const size_t slash = path.rfind('/');
    struct stat st {};
    // For "/tmp/u/~qoAB" the parent "/tmp/u/" must equal the held folder's Path, and the name is
    // checked with StatAt through the handle rather than the path.
    return slash != std::string::npos && privateTemp.Valid() &&
           path.substr(0, slash + 1) == privateTemp.Path() &&
           km::IsWorkDirName(path.substr(slash + 1), "~qo") &&
           privateTemp.StatAt(path.substr(slash + 1), st) == 0 && S_ISDIR(st.st_mode);
}

bool TProductFolders::IsCopyInTarget(const std::string& dir) {
    try {
        return IsCopyInTargetOf(dir, fInstallPath, PrivateTemp());
    } catch (const std::exception&) {
        // When the private temporary folder cannot be opened, an invalid TDir means only the
        // installation folder can match.
        return IsCopyInTargetOf(dir, fInstallPath, km::TDir());
    }
}

}  // namespace qb
