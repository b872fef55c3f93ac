#pragma once

// The product's folders as one update run holds them: the installation
// folder and the configuration folder as the product's installer recorded
// them, and this user's private temporary folder. Each is opened once and
// then reached only through its handle, whatever is renamed or replaced
// under its name meanwhile. One run, one thread.

#include <string>

#include "common/files/Dir.h"
#include "quorbel/model/Problem.h"

namespace qb {

class ISettingsStore;

// Why the product cannot be updated at all, as its installer left it: no
// installation or data folder recorded, or one that is not a folder. Empty
// when it is set up.
TProblem ProductSetupProblem(ISettingsStore& settings);

// Whether dir (with or without trailing "/") is a folder a copy-in of the
// update may write: the installation folder installPath, or an install
// package's "~qo" folder directly in the held private temporary folder.
bool IsCopyInTargetOf(const std::string& dir, const std::string& installPath,
                      const km::TDir& privateTemp);

class TProductFolders {
  public:
    // Reads "InstallDir" and "DatabaseDir" and opens those that exist.
    explicit TProductFolders(ISettingsStore& settings);

    // "<InstallDir>/" or "" when none is recorded.
    const std::string& InstallPath() const { return fInstallPath; }
    // "<DatabaseDir>/config/" or "" when no data folder is recorded.
    const std::string& ConfigPath() const { return fConfigPath; }

    // Held when it exists.
    const km::TDir& Install() const { return fInstall; }
    const km::TDir& Config() const { return fConfig; }
    // The folder whose lock keeps two updates of the product apart
    // (UpdateLock.h): the data folder, held; where it cannot be held, the
    // installation folder, so that the types that do not live in the data
    // folder still install, one run at a time. Invalid when neither is.
    const km::TDir& LockFolder() const { return fData.Valid() ? fData : fInstall; }
    // Why the types that live in the data folder cannot be installed: none
    // is recorded (NoDataFolder), or the one recorded cannot be held
    // (FolderMissing, or PlaceFailed with the system's reason). Empty when
    // it is held.
    TProblem DataFolderProblem() const;
    // Makes the configuration folder when missing and holds it; false when
    // the data folder is not held (DataFolderProblem) or it cannot be made.
    bool EnsureConfig();

    // This user's private temporary folder, made and checked on first use
    // (km::OpenPrivateTempDir); throws km::Exception when it cannot be used.
    const km::TDir& PrivateTemp();

    // The folder for downloads to be continued by a later run: dir when it
    // is given and trusted (km::OpenTrustedFolder, not made), else
    // PrivateTemp(). Fixed by the first call.
    const km::TDir& KeptDownloads(const std::string& dir);

    // Whether dir (with or without trailing "/") is a folder a copy-in of
    // the update may write: the installation folder, or an install
    // package's "~qo" folder in the private temporary folder.
    bool IsCopyInTarget(const std::string& dir);

  private:
    std::string fInstallPath;
    std::string fConfigPath;
    km::TDir fData;
    // Why the recorded data folder could not be opened (0 when it was).
    int fDataError = 0;
    km::TDir fInstall;
    km::TDir fConfig;
    km::TDir fPrivateTemp;
    km::TDir fKeptDownloads;
};

}  // namespace qb
