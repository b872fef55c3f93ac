#pragma once

// The version a type had before its last release, kept so that the release
// can be taken back: after a run whose product check failed, or by hand
// (qbupdate --rollback). Only where the descriptor names a check; without
// one nothing is kept and every install is as it always was.
//
// A release installed by this run is "pending" until its check concludes;
// the version before it waits as:
//   dev, partner: "~qbpending.<type>" in the configuration folder (the old
//     folder the swap took out; a plain empty file where there was none);
//   patch: the copy-in's journal "~qbcopyin.journal.pending" and its backup
//     ".~qbpending" in the installation folder.
// When the check passes, pending becomes "kept" ("~qbkept.<type>",
// "~qbcopyin.journal.kept", ".~qbkept"), replacing the version kept before;
// when it fails, the pending version is put back. Each step is a rename or
// an undo that may be done twice, so a killed process leaves old or new,
// complete, and the next run finishes what it began.

#include <string>
#include <vector>

#include "common/files/Dir.h"
#include "quorbel/install/CopyInTarget.h"
#include "quorbel/model/UpdateWorld.h"

namespace qb {

inline constexpr const char* kPendingJournalName = "~qbcopyin.journal.pending";
inline constexpr const char* kKeptJournalName = "~qbcopyin.journal.kept";
inline constexpr const char* kPendingBackupName = ".~qbpending";
inline constexpr const char* kKeptBackupName = ".~qbkept";

enum class TKeptStage { Pending, Kept };

// Whether a type keeps the version before its release (dev, partner and
// patch; never the install package) and whether it is a folder swapped as a
// whole (dev, partner) or a copy-in (patch).
bool KeepsPreviousVersion(const std::string& type);
bool IsFolderType(const std::string& type);

// Drops every type's kept version (never a pending one: this run's release
// may still be taken back) and its record, where a release needs the room.
// Whether anything was dropped.
bool DropKeptForRoom(const km::TDir& config, const km::TDir& install, ISettingsStore& settings,
                     const std::string& project);

// The name of a folder type's version at stage in the configuration folder.
std::string KeptFolderName(const std::string& type, TKeptStage stage);

// The name a folder type's new release has in the configuration folder
// while it changes places with the old folder, which then waits there under
// it until it becomes the pending version: a kill between the two steps
// leaves it at a name the next run knows ("~qbincoming.<type>").
std::string IncomingFolderName(const std::string& type);

// The entries that make up a type's version at stage, in the order they
// are named: a folder type's in the configuration folder, the copy-in's
// journals and backups in the installation folder.
std::vector<std::string> VersionEntryNames(const std::string& type, bool folderType,
                                           TKeptStage stage);

// The paths below the installation folder that the copy-in's journals of
// stage name (what its release put there); false when a journal that is
// there cannot be read (mayWrite decides which may).
bool VersionTouchedPaths(const km::TDir& install, TKeptStage stage,
                         const TCopyInTargetFilter& mayWrite, std::vector<std::string>& paths);

// Clears name in the held folder dir: deleted, or, where that cannot be
// done (a tree too deep to walk, an entry that will not go), renamed aside
// under a fresh name beside it ("<name>.~qbaside<random>"), which a later
// run deletes when it can. False only when neither worked.
bool DiscardEntry(const km::TDir& dir, const std::string& name);

// Deletes what earlier discards set aside in dir, as far as it can.
void DeleteSetAside(const km::TDir& dir);

// After a swap took the old folder out as oldName in the held folder from:
// it waits as the type's pending version in parent (hadOld false: nothing
// stood at the target, which a marker file says). False when it could not
// be kept (the caller deletes it, as without a check).
bool KeepSwappedOut(const km::TDir& from, const std::string& oldName, const km::TDir& parent,
                    const std::string& type, bool hadOld);

// After a copy into target committed (its done journal in journalDir): the
// backup and the journal become the pending version. False when they could
// not (the caller finishes the copy as without a check).
bool KeepAsPending(const km::TDir& target, const km::TDir& journalDir);

// Whether a version of the type waits at stage: a folder type's in config,
// the copy-in's in install.
bool HasVersion(const km::TDir& config, const km::TDir& install, const std::string& type,
                bool folderType, TKeptStage stage);

// The version at stage takes the type's place again: the release installed
// after it goes. A folder type's in config, the copy-in's in install
// (mayWrite decides which journal may be acted on). False when nothing
// waited at that stage or it could not be put back (then the type is as it
// was before the call, or done again by the next call), with why set to
// what stands in the way.
bool PutBack(const km::TDir& config, const km::TDir& install, const std::string& type,
             bool folderType, TKeptStage stage, const TCopyInTargetFilter& mayWrite,
             std::string* why = nullptr);

// The pending version becomes the kept one, replacing any kept before.
void KeepPending(const km::TDir& config, const km::TDir& install, const std::string& type,
                 bool folderType);

// Deletes the type's version at stage.
void DropVersion(const km::TDir& config, const km::TDir& install, const std::string& type,
                 bool folderType, TKeptStage stage);

// Deletes what an interrupted step left that no version needs any more: a
// backup whose journal is gone, a release a put-back took out once the
// version is back.
void DropLeftovers(const km::TDir& config, const km::TDir& install, const std::string& type,
                   bool folderType);

}  // namespace qb
