#include "quorbel/install/UpdateRecovery.h"

#include <chrono>

#include "common/files/FileOps.h"
#include "common/files/FileSystem.h"
#include "common/files/Trash.h"
#include "common/files/WorkDir.h"
#include "quorbel/install/FolderSwap.h"
#include "quorbel/integrity/TrustedEntries.h"
#include "quorbel/model/UpdateTypes.h"

namespace qb {

void RecoverInterruptedUpdate(const km::TDir& configDir, const km::TDir& installDir,
                              const TCopyInTargetFilter& mayWrite) {
    if (configDir.Valid()) {
        RecoverCopyIn(configDir, mayWrite);  // where older runs kept the journal
    }
    if (installDir.Valid()) {
        RecoverCopyIn(installDir, mayWrite);
        km::RemoveStaleTrash(installDir);
    }
    if (!configDir.Valid()) {
        return;
    }
    // Only what a run of the product left is acted on: anything else that
    // stands at these names in the shared folder stays as it is.
    for (const TUpdateType& type : kUpdateTypes) {
        if (type.Archive != TArchiveFolder::ConfigSubfolder) {
            continue;  // nothing of the type's own below the configuration folder
        }
        const TSharedTrust aside =
            LookAtSharedFolder(configDir, FolderSwapAsideName(type.Name)).Trust;
        if (type.ReplaceAll && (aside == TSharedTrust::Own || aside == TSharedTrust::Product)) {
            RecoverFolderSwap(configDir, type.Name);
        }
        // A package archive that a killed run was copying into its folder,
        // which is the run's own.
        const TSharedFolder folder = LookAtSharedFolder(configDir, type.Name);
        if (folder.Trust == TSharedTrust::Own) {
            const std::string part = km::CopyPartName(std::string(type.Name) + ".zip");
            km::Fs().UnlinkAt(folder.Held.Fd(), part.c_str(), 0);
        }
    }
    // Working folders of killed runs; a live run (one that runs without the
    // lock) holds its own.
    km::RemoveStaleWorkDirs(configDir, "~qb", std::chrono::seconds(0));
    km::RemoveStaleTrash(configDir);
}

}  // namespace qb
