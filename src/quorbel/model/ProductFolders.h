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
    // (UpdateLock.h): the data folder, held; invalid when none is recorded
    // or it cannot be opened (LockProblem says which).
    const km::TDir& LockFolder() const { return fData; }
    // Why the product cannot be locked: a data folder is recorded but
    // cannot be held. Empty otherwise.
    TProblem LockProblem() const;
    // Makes the configuration folder (and the data folder) when missing and
    // holds it; false when there is no data folder or it cannot be made.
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
    km::TDir fInstall;
    km::TDir fConfig;
    km::TDir fPrivateTemp;
    km::TDir fKeptDownloads;
};

}  // namespace qb
