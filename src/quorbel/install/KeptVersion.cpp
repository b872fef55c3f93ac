#include "quorbel/install/KeptVersion.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <string_view>

#include "common/base/KmDebug.h"
#include "common/base/SysError.h"
#include "common/files/DirTree.h"
#include "common/files/FileSystem.h"
#include "common/files/UniqueFd.h"
#include "quorbel/install/CopyInJournal.h"
#include "quorbel/install/CopyInRollback.h"
#include "quorbel/model/SettingsNames.h"
#include "quorbel/model/UpdateTypes.h"

namespace qb {
namespace {

std::string DiscardName(const std::string& type) {
    return "~qbdiscard." + type;
}

bool Exists(const km::TDir& dir, const std::string& name, struct stat* st = nullptr) {
    struct stat local {};
    return dir.Valid() && dir.StatAt(name, st != nullptr ? *st : local) == 0;
}

bool Rename(const km::TDir& fromDir, const std::string& from, const km::TDir& toDir,
            const std::string& to) {
    if (km::Fs().RenameAt(fromDir.Fd(), from.c_str(), toDir.Fd(), to.c_str(), 0) == 0) {
        return true;
    }
    km::DebugWarning(
        km::SysErrorMessage(errno) + ": " + fromDir.PathOf(from) + " -> " + toDir.PathOf(to),
        "KeptVersion");
    return false;
}

// A type installed twice in one run (a waiting archive, then the release
// the descriptor offers) keeps each copy's undo, so that the rollback goes
// back to what was there before the run: the first copy's at level 0, the
// second's at level 1; undone from the highest level down.
constexpr int kLevels = 2;

std::string JournalName(TKeptStage stage, int level) {
    return std::string(stage == TKeptStage::Pending ? kPendingJournalName : kKeptJournalName) +
           (level > 0 ? "." + std::to_string(level + 1) : std::string());
}

std::string BackupName(TKeptStage stage, int level) {
    return std::string(stage == TKeptStage::Pending ? kPendingBackupName : kKeptBackupName) +
           (level > 0 ? "." + std::to_string(level + 1) : std::string());
}

// Sets why to the system's reason for a failed step on path.
void Say(std::string* why, const std::string& path) {
    if (why != nullptr) {
        *why = km::SysErrorMessage(errno) + ": " + path;
    }
}

// A folder type: the version at name goes back to the type's place; the
// release there leaves through the discard name, so that doing it again
// after a kill finds where it stopped.
bool PutBackFolder(const km::TDir& config, const std::string& type, const std::string& name,
                   std::string* why) {
    struct stat st {};
    if (!Exists(config, name, &st)) {
        Say(why, config.PathOf(name));
        return false;
    }
    const std::string discard = DiscardName(type);
    // With the version still waiting, a discard beside the type's folder is
    // what an earlier put-back a kill interrupted left (or what a product
    // user put there): it goes first, or aside, or the release would stay.
    if (Exists(config, type) && Exists(config, discard) && !DiscardEntry(config, discard)) {
        Say(why, config.PathOf(discard));
        return false;
    }
    if (Exists(config, type) && !Rename(config, type, config, discard)) {
        Say(why, config.PathOf(type));
        return false;
    }
    if (S_ISDIR(st.st_mode)) {
        if (!Rename(config, name, config, type)) {
            Say(why, config.PathOf(name));
            return false;
        }
    } else {
        km::DeleteEntryAt(config.Fd(), name.c_str());  // nothing stood there before
    }
    DiscardEntry(config, discard);
    return true;
}

constexpr const char* kAsideMark = ".~qbaside";

}  // namespace

bool KeepsPreviousVersion(const std::string& type) {
    const TUpdateType* known = FindUpdateType(type);
    return known != nullptr && known->InstalledBit != kFollowUpBit;
}

bool IsFolderType(const std::string& type) {
    const TUpdateType* known = FindUpdateType(type);
    return known != nullptr && known->ReplaceAll && known->Target != TTargetFolder::InstallFolder;
}

bool DropKeptForRoom(const km::TDir& config, const km::TDir& install, ISettingsStore& settings,
                     const std::string& project) {
    bool dropped = false;
    for (const TUpdateType& type : kUpdateTypes) {
        if (!KeepsPreviousVersion(type.Name) ||
            !HasVersion(config, install, type.Name, IsFolderType(type.Name), TKeptStage::Kept)) {
            continue;
        }
        DropVersion(config, install, type.Name, IsFolderType(type.Name), TKeptStage::Kept);
        settings.Write(KeptReleaseRegKey(project, type.Name), "");
        km::DebugWarning(std::string(type.Name) +
                             ": the version kept for a rollback is no longer kept: a release "
                             "needs the room",
                         "KeptVersion");
        dropped = true;
    }
    return dropped;
}

std::string KeptFolderName(const std::string& type, TKeptStage stage) {
    return (stage == TKeptStage::Pending ? "~qbpending." : "~qbkept.") + type;
}

std::string IncomingFolderName(const std::string& type) {
    return "~qbincoming." + type;
}

std::vector<std::string> VersionEntryNames(const std::string& type, bool folderType,
                                           TKeptStage stage) {
    if (folderType) {
        return {KeptFolderName(type, stage)};
    }
    std::vector<std::string> names;
    for (int level = 0; level < kLevels; ++level) {
        names.push_back(JournalName(stage, level));
        names.push_back(BackupName(stage, level));
    }
    return names;
}

bool VersionTouchedPaths(const km::TDir& install, TKeptStage stage,
                         const TCopyInTargetFilter& mayWrite, std::vector<std::string>& paths) {
    for (int level = 0; level < kLevels; ++level) {
        const std::string name = JournalName(stage, level);
        if (!Exists(install, name)) {
            continue;
        }
        TCopyInJournal journal;
        if (!ReadJournal(install, name, mayWrite, journal)) {
            return false;
        }
        for (const TCopyInStep& step : journal.Steps) {
            paths.push_back(step.Path);
        }
    }
    return true;
}

bool DiscardEntry(const km::TDir& dir, const std::string& name) {
    if (!Exists(dir, name) || km::DeleteEntryAt(dir.Fd(), name.c_str())) {
        return true;
    }
    unsigned char bytes[4] = {};
    for (int attempt = 0; attempt < 8; ++attempt) {
        if (::getrandom(bytes, sizeof bytes, 0) != sizeof bytes) {
            continue;
        }
        char suffix[16];
        std::snprintf(suffix, sizeof suffix, "%02x%02x%02x%02x", bytes[0], bytes[1], bytes[2],
                      bytes[3]);
        const std::string aside = name + kAsideMark + suffix;
        if (km::Fs().RenameAt(dir.Fd(), name.c_str(), dir.Fd(), aside.c_str(), RENAME_NOREPLACE) ==
            0) {
            km::DebugWarning(dir.PathOf(name) + " could not be deleted; set aside as " + aside,
                             "KeptVersion");
            return true;
        }
        if (errno != EEXIST) {
            break;
        }
    }
    km::DebugWarning(km::SysErrorMessage(errno) + ": " + dir.PathOf(name) +
                         " could neither be deleted nor set aside",
                     "KeptVersion");
    return false;
}

void DeleteSetAside(const km::TDir& dir) {
    std::vector<std::string> names;
    if (!dir.Valid() || !km::ListNames(dir.Fd(), names, [](const char* name) {
            return std::string_view(name).find(kAsideMark) != std::string_view::npos;
        })) {
        return;
    }
    for (const std::string& name : names) {
        km::DeleteEntryAt(dir.Fd(), name.c_str());
    }
}

bool KeepSwappedOut(const km::TDir& from, const std::string& oldName, const km::TDir& parent,
                    const std::string& type, bool hadOld) {
    const std::string pending = KeptFolderName(type, TKeptStage::Pending);
    // One waits already: this run installed the type before, and the
    // version before the run is the one to go back to.
    if (Exists(parent, pending)) {
        if (hadOld) {
            km::DeleteEntryAt(from.Fd(), oldName.c_str());
        }
        return true;
    }
    if (hadOld) {
        return Rename(from, oldName, parent, pending);
    }
    const km::TUniqueFd marker(km::Fs().OpenAt(
        parent.Fd(), pending.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    return marker.Valid();
}

bool KeepAsPending(const km::TDir& target, const km::TDir& journalDir) {
    if (!journalDir.Valid()) {
        return false;
    }
    int level = 0;
    while (level < kLevels && Exists(journalDir, JournalName(TKeptStage::Pending, level))) {
        ++level;
    }
    if (level == kLevels) {
        return false;
    }
    const std::string backup = BackupName(TKeptStage::Pending, level);
    km::DeleteEntryAt(target.Fd(), backup.c_str());  // no journal names it
    // The backup first: a journal never names a backup that is not there.
    if (Exists(target, kCopyInBackupName) && !Rename(target, kCopyInBackupName, target, backup)) {
        return false;
    }
    if (!Rename(journalDir, kCopyInDoneName, journalDir, JournalName(TKeptStage::Pending, level))) {
        Rename(target, backup, target, kCopyInBackupName);
        return false;
    }
    return true;
}

bool HasVersion(const km::TDir& config, const km::TDir& install, const std::string& type,
                bool folderType, TKeptStage stage) {
    return folderType ? Exists(config, KeptFolderName(type, stage))
                      : Exists(install, JournalName(stage, 0));
}

bool PutBack(const km::TDir& config, const km::TDir& install, const std::string& type,
             bool folderType, TKeptStage stage, const TCopyInTargetFilter& mayWrite,
             std::string* why) {
    if (folderType) {
        return PutBackFolder(config, type, KeptFolderName(type, stage), why);
    }
    if (!install.Valid() || !Exists(install, JournalName(stage, 0))) {
        Say(why, install.PathOf(JournalName(stage, 0)));
        return false;
    }
    for (int level = kLevels - 1; level >= 0; --level) {
        const std::string name = JournalName(stage, level);
        if (!Exists(install, name)) {
            continue;
        }
        TCopyInJournal journal;
        if (!ReadJournal(install, name, mayWrite, journal)) {
            if (why != nullptr) {
                *why = "the journal cannot be used: " + install.PathOf(name);
            }
            return false;  // as it was: the next call tries again
        }
        // The journal stays until its undo is complete and it is gone: the
        // next call finishes it (an undo done twice changes nothing).
        if (!RollBack(install, journal.Steps, BackupName(stage, level).c_str(), why)) {
            return false;
        }
        if (km::Fs().UnlinkAt(install.Fd(), name.c_str(), 0) != 0 && errno != ENOENT) {
            Say(why, install.PathOf(name));
            return false;
        }
    }
    return true;
}

void KeepPending(const km::TDir& config, const km::TDir& install, const std::string& type,
                 bool folderType) {
    // Done again after a kill, it finds the first step done and goes on;
    // the version kept before goes only while the pending one waits whole.
    if (folderType) {
        const std::string pending = KeptFolderName(type, TKeptStage::Pending);
        if (Exists(config, pending)) {
            DropVersion(config, install, type, folderType, TKeptStage::Kept);
            Rename(config, pending, config, KeptFolderName(type, TKeptStage::Kept));
        }
        return;
    }
    if (Exists(install, JournalName(TKeptStage::Pending, 0))) {
        DropVersion(config, install, type, folderType, TKeptStage::Kept);
    }
    for (int level = 0; level < kLevels; ++level) {
        const std::string journal = JournalName(TKeptStage::Pending, level);
        if (!Exists(install, journal)) {
            continue;
        }
        const std::string backup = BackupName(TKeptStage::Pending, level);
        if (Exists(install, backup)) {
            Rename(install, backup, install, BackupName(TKeptStage::Kept, level));
        }
        Rename(install, journal, install, JournalName(TKeptStage::Kept, level));
    }
}

void DropVersion(const km::TDir& config, const km::TDir& install, const std::string& type,
                 bool folderType, TKeptStage stage) {
    if (folderType) {
        if (config.Valid()) {
            km::DeleteEntryAt(config.Fd(), KeptFolderName(type, stage).c_str());
        }
        return;
    }
    if (install.Valid()) {
        for (int level = 0; level < kLevels; ++level) {
            // The journal first: a backup without it is nobody's.
            km::Fs().UnlinkAt(install.Fd(), JournalName(stage, level).c_str(), 0);
            km::DeleteEntryAt(install.Fd(), BackupName(stage, level).c_str());
        }
    }
}

}  // namespace qb

namespace qb {

void DropLeftovers(const km::TDir& config, const km::TDir& install, const std::string& type,
                   bool folderType) {
    if (folderType) {
        // The release a put-back took out, once the version is back.
        const std::string discard = DiscardName(type);
        if (Exists(config, discard) && Exists(config, type)) {
            km::DeleteEntryAt(config.Fd(), discard.c_str());
        }
        return;
    }
    if (!install.Valid()) {
        return;
    }
    for (const TKeptStage stage : {TKeptStage::Pending, TKeptStage::Kept}) {
        for (int level = 0; level < kLevels; ++level) {
            const std::string backup = BackupName(stage, level);
            if (Exists(install, backup) && !Exists(install, JournalName(stage, level))) {
                km::DeleteEntryAt(install.Fd(), backup.c_str());
            }
        }
    }
}

}  // namespace qb
