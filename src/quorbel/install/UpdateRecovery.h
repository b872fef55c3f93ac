#pragma once

// What a killed update run may leave in the product's folders, and how the
// next run cleans it up before it does anything else (while it holds the
// update lock):
// - an interrupted copy into the installation folder (or an install
//   package's working folder): rolled back, or its backup deleted when it had
//   completed (CopyInRollback.h); a journal of another account, or one
//   naming any other folder, stays as it is;
// - an interrupted replacement of the dev or partner folder: the old folder
//   goes back, or the one moved aside is deleted (FolderSwap.h);
// - this account's working folders "~qb" + five digits that no live run
//   holds: deleted;
// - what a run replaced and had not yet deleted when it ended (its trash
//   folders, km::RemoveStaleTrash) in the configuration folder and the
//   installation folder: deleted;
// - a package archive copied in from another file system and not complete
//   (km::CopyPartName) in the run's own type folder: deleted.
// Nothing else that stands at these names is acted on.
// A package archive that was waiting stays and is installed by the run's
// local-archive step.

#include "common/files/Dir.h"
#include "quorbel/install/CopyInRollback.h"

namespace qb {

// configDir and installDir are the held folders (either may be invalid);
// mayWrite says which journal targets may be written.
void RecoverInterruptedUpdate(const km::TDir& configDir, const km::TDir& installDir,
                              const TCopyInTargetFilter& mayWrite);

}  // namespace qb
