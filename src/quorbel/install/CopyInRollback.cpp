/*
 * Undoes a journaled copy-in, either right after a failure or on a later run. RollBack walks the
 * steps newest first, reaching each step's folder from the target handle. It moves replaced files
 * back from the backup folder, deletes added files and deletes created folders, then deletes the
 * backup only when every step was undone. RecoverCopyIn checks both journal names: an unfinished
 * journal is rolled back, and a done one only has its backup deleted.
 */
#include "quorbel/install/CopyInRollback.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <cerrno>

#include "common/base/SysError.h"
#include "common/files/DirTree.h"
#include "common/files/FileOps.h"
#include "common/files/FileSystem.h"

namespace qb {
namespace {

// For example, "a/b/c" gives "a/b", and a top-level "c" gives the empty string.
std::string ParentOf(const std::string& relative) {
    const size_t slash = relative.rfind('/');
    return slash == std::string::npos ? std::string() : relative.substr(0, slash);
}

// For example, "a/b/c" gives "c", and a name with no slash is returned unchanged.
std::string LeafOf(const std::string& relative) {
    const size_t slash = relative.rfind('/');
    return slash == std::string::npos ? relative : relative.substr(slash + 1);
}

bool Exists(const km::TDir& dir, const std::string& name) {
    struct stat st {};
    return dir.StatAt(name, st) == 0;
}

}  // namespace

bool RollBack(const km::TDir& target, const std::vector<TCopyInStep>& steps, const char* backupName,
              std::string* why) {
    const auto failed = [&](const km::TDir& parent, const std::string& leaf) {
        if (why != nullptr) {
            *why = km::SysErrorMessage(errno) + ": " + parent.PathOf(leaf);
        }
        return false;
    };
    const km::TDir backup = target.Sub(backupName);
    bool complete = true;
    // Newest first, so the files added inside a folder are gone before that folder's own 'D' step
    // tries to remove it.
    for (auto step = steps.rbegin(); step != steps.rend(); ++step) {
        const km::TDir parent = target.Sub(ParentOf(step->Path));
        if (!parent.Valid()) {
            continue;  // its folder never came, or went with a later step
        }
        const std::string leaf = LeafOf(step->Path);
        if (step->Kind == 'R' || step->Kind == 'A') {
            // Older runs copied in under this name from another file system.
            km::Fs().UnlinkAt(parent.Fd(), LeafOf(km::CopyPartName(leaf)).c_str(), 0);
        }
        switch (step->Kind) {
            case 'R': {
                // Without a backup the old file never left its place.
                const km::TDir saved =
                    backup.Valid() ? backup.Sub(ParentOf(step->Path)) : km::TDir();
                // A saved file that is absent counts as undone, so a second rollback after a
                // partial one does not fail here.
                if (saved.Valid() && Exists(saved, leaf) &&
                    km::Fs().RenameAt(saved.Fd(), leaf.c_str(), parent.Fd(), leaf.c_str(), 0) !=
                        0) {
                    complete = failed(parent, leaf);
                }
                break;
            }
            case 'A':
                // ENOENT means the file is already gone, which keeps a repeated rollback
                // succeeding.
                if (km::Fs().UnlinkAt(parent.Fd(), leaf.c_str(), 0) != 0 && errno != ENOENT) {
                    complete = failed(parent, leaf);
                }
                break;
            case 'D':
                // Empty by now; a folder with foreign content stays, and so
                // does whatever took the folder's place (not the copy's).
                if (km::Fs().UnlinkAt(parent.Fd(), leaf.c_str(), AT_REMOVEDIR) != 0 &&
                    errno != ENOENT && errno != ENOTEMPTY && errno != EEXIST && errno != ENOTDIR) {
                    complete = failed(parent, leaf);
                }
                break;
            default:
                break;
        }
    }
    // The backup stays after a failure because the 'R' steps that failed still need their saved
    // files.
    if (complete) {
        km::DeleteEntryAt(target.Fd(), backupName);
    }
    return complete;
}

void RecoverCopyIn(const km::TDir& journalDir, const TCopyInTargetFilter& mayWrite) {
    if (!journalDir.Valid()) {
        return;
    }
    TCopyInJournal journal;
    if (ReadJournal(journalDir, kCopyInJournalName, mayWrite, journal)) {
        const km::TDir target = km::TDir::Open(journal.Target);
        // Kept where a step could not be undone: the next run tries again.
        if (!target.Valid() || RollBack(target, journal.Steps)) {
            km::Fs().UnlinkAt(journalDir.Fd(), kCopyInJournalName, 0);
        }
    }
    TCopyInJournal done;
    // A done journal means the copy completed, so only its backup is left to delete.
    if (ReadJournal(journalDir, kCopyInDoneName, mayWrite, done)) {
        const km::TDir target = km::TDir::Open(done.Target);
        if (target.Valid()) {
            km::DeleteEntryAt(target.Fd(), kCopyInBackupName);
        }
        km::Fs().UnlinkAt(journalDir.Fd(), kCopyInDoneName, 0);
    }
}

void RecoverCopyIn(const std::string& journalDir, const TCopyInTargetFilter& mayWrite) {
    if (!journalDir.empty()) {
        RecoverCopyIn(km::TDir::Open(journalDir), mayWrite);
    }
}

}  // namespace qb
