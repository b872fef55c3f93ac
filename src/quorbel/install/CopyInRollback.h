#pragma once

// Undoing a copy into a product folder: at once when the copy fails, or in
// the next run after a killed process left its journal.

#include <string>
#include <vector>

#include "common/files/Dir.h"
#include "quorbel/install/CopyInJournal.h"
#include "quorbel/install/CopyInTarget.h"

namespace qb {

// Undoes the steps in reverse order, each reached from the target's handle
// without links, the replaced files taken back from the target's folder
// backupName; the backup goes last. Undoing a step already undone does
// nothing, so a rollback killed half-way is finished by doing it again.
// False when a step could not be undone (why, when given, says which and
// why): then the backup stays, and so must the journal, for the next
// attempt. A folder the copy made that is no longer a folder (a link or a
// file stands there now) counts as undone: it is not the copy's.
bool RollBack(const km::TDir& target, const std::vector<TCopyInStep>& steps,
              const char* backupName = kCopyInBackupName, std::string* why = nullptr);

// Rolls back or completes a copy that a killed process left in journalDir.
void RecoverCopyIn(const km::TDir& journalDir, const TCopyInTargetFilter& mayWrite);
void RecoverCopyIn(const std::string& journalDir, const TCopyInTargetFilter& mayWrite);

}  // namespace qb
