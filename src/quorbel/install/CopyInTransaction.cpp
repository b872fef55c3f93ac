#include "quorbel/install/CopyInTransaction.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <vector>

#include "common/base/SysError.h"
#include "common/files/DirTree.h"
#include "common/files/FileCopy.h"
#include "common/files/FileSystem.h"
#include "common/files/FolderMode.h"
#include "common/files/FreeSpace.h"
#include "common/files/PathUtil.h"
#include "common/files/PathWalk.h"
#include "common/files/Trash.h"
#include "common/files/UniqueFd.h"
#include "quorbel/install/CopyInJournal.h"
#include "quorbel/install/CopyInRollback.h"
#include "quorbel/install/KeptVersion.h"

namespace qb {
namespace {

bool Exists(const km::TDir& dir, const std::string& name) {
    struct stat st {};
    return dir.StatAt(name, st) == 0;
}

// The folder relative below base, made where missing (mode 0700), never
// through a link.
km::TDir MakeFolders(const km::TDir& base, const std::string& relative) {
    km::TWalkResult walk =
        km::WalkBeneath(base.Fd(), relative, km::kWalkFolder | km::kWalkMakeFolders, 0700);
    if (!walk.Ok()) {
        errno = walk.Error;
        return {};
    }
    return {std::move(walk.Fd), base.PathOf(walk.Path)};
}

class TCopyIn {
  public:
    TCopyIn(const km::TDir& source, const km::TDir& target, const km::TDir& journalDir,
            bool keepPrevious)
        : fSource(source),
          fTarget(target),
          fJournal(journalDir, target),
          fKeepPrevious(keepPrevious) {}

    bool Run() {
        if (!fTarget.Valid() || !fSource.Valid()) {
            return Fail("The target folder does not exist: " + fTarget.Path());
        }
        if (Exists(fSource, kCopyInBackupName) || Exists(fSource, kCopyInJournalName)) {
            return Fail("The package holds a name the update itself uses: " + fSource.Path());
        }
        // Another account's interrupted copy waits for its owner: its
        // journal and backup must stay as they are.
        if (fJournal.Dir().Valid() && IsForeignJournal(fJournal.Dir(), kCopyInJournalName)) {
            return Fail("An interrupted update of another user waits to be recovered: " +
                        JournalPath());
        }
        // Recovery has run before: a backup folder still here is a leftover
        // that no journal refers to any more.
        if (Exists(fTarget, kCopyInBackupName)) {
            km::DeleteEntryAt(fTarget.Fd(), kCopyInBackupName);
        }
        if (!fJournal.Start()) {
            Fail(SystemError() + ": " + JournalPath());
            fJournal.Remove(kCopyInJournalName);
            return false;
        }
        bool ok = CopyFolder(fSource, fTarget, std::string());
        if (ok) {
            ok = Commit(fKeepPrevious);
        }
        // A journal whose undo did not complete stays for the next run's
        // recovery.
        if (!ok && RollBack(fTarget, fJournal.Steps())) {
            fJournal.Remove(kCopyInJournalName);
        }
        return ok;
    }

    const std::string& Error() const { return fError; }

  private:
    std::string JournalPath() const { return fJournal.Dir().PathOf(kCopyInJournalName); }

    bool Record(char kind, const std::string& relative) {
        return fJournal.Record(kind, relative) || Fail(SystemError() + ": " + JournalPath());
    }

    static std::string Join(const std::string& relative, const std::string& name) {
        return relative.empty() ? name : relative + "/" + name;
    }

    bool CopyFolder(const km::TDir& source, const km::TDir& target, const std::string& relative) {
        std::vector<std::string> names;
        if (!km::ListNames(source.Fd(), names)) {
            return Fail(SystemError() + ": " + fSource.PathOf(relative));
        }
        for (const std::string& name : names) {
            struct stat st {};
            if (const int err = source.StatAt(name, st); err != 0) {
                return Fail(km::SysErrorMessage(err) + ": " + fSource.PathOf(Join(relative, name)));
            }
            const bool ok =
                S_ISDIR(st.st_mode) ? EnterFolder(source, target, relative, name, st)
                : S_ISREG(st.st_mode)
                    ? PlaceFile(source, target, relative, name, st)
                    : Fail("Not a file or folder: " + fSource.PathOf(Join(relative, name)));
            if (!ok) {
                return false;
            }
        }
        return true;
    }

    bool EnterFolder(const km::TDir& source, const km::TDir& target, const std::string& relative,
                     const std::string& name, const struct stat& sourceStat) {
        const std::string path = Join(relative, name);
        struct stat st {};
        const int err = target.StatAt(name, st);
        if (err == 0 && !S_ISDIR(st.st_mode)) {
            // Writing through a link could reach outside the product.
            return Fail("A file or link stands where the package has a folder: " +
                        fTarget.PathOf(path));
        }
        if (err != 0) {
            if (!Record('D', path)) {
                return false;
            }
            if (km::Fs().MkdirAt(target.Fd(), name.c_str(), 0700) != 0) {
                return Fail(SystemError() + ": " + fTarget.PathOf(path));
            }
        }
        const km::TDir from = source.Sub(name);
        const km::TDir to = target.Sub(name);
        if (!from.Valid() || !to.Valid()) {
            return Fail(SystemError() + ": " + fTarget.PathOf(path));
        }
        // Like the package's files, its folders never let others write but
        // as the product's set-up lets them write the folder they are made in.
        if (err != 0 && km::FitFolderMode(to.Fd(), target.Fd(), sourceStat.st_mode) != 0) {
            return Fail(SystemError() + ": " + fTarget.PathOf(path));
        }
        return CopyFolder(from, to, path);
    }

    bool PlaceFile(const km::TDir& source, const km::TDir& target, const std::string& relative,
                   const std::string& name, const struct stat& sourceStat) {
        const std::string path = Join(relative, name);
        struct stat st {};
        if (target.StatAt(name, st) == 0) {
            if (S_ISDIR(st.st_mode)) {
                return Fail("A folder stands where the package has a file: " +
                            fTarget.PathOf(path));
            }
            if (!Record('R', path)) {
                return false;
            }
            const km::TDir saved = MakeFolders(fTarget, Join(kCopyInBackupName, relative));
            if (!saved.Valid() ||
                km::Fs().RenameAt(target.Fd(), name.c_str(), saved.Fd(), name.c_str(), 0) != 0) {
                return Fail(SystemError() + ": " + fTarget.PathOf(path));
            }
        } else if (!Record('A', path)) {
            return false;
        }
        if (km::Fs().RenameAt(source.Fd(), name.c_str(), target.Fd(), name.c_str(),
                              RENAME_NOREPLACE) == 0) {
            return true;
        }
        if (errno != EXDEV && errno != EINVAL) {
            return Fail(SystemError() + ": " + fTarget.PathOf(path));
        }
        // Another file system (or one without the flag): a copy, put in place
        // in one step.
        const km::TUniqueFd in(
            km::Fs().OpenAt(source.Fd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0));
        if (!in.Valid()) {
            return Fail(SystemError() + ": " + fSource.PathOf(path));
        }
        if (const int copyErr =
                km::CopyFileAt(in.Get(), target.Fd(), name.c_str(), sourceStat.st_mode, false);
            copyErr != 0) {
            return Fail(km::SysErrorMessage(copyErr) + ": " + fTarget.PathOf(path));
        }
        return true;
    }

    bool Commit(bool keepPrevious) {
        if (!fJournal.Commit()) {
            return Fail(SystemError() + ": " + JournalPath());
        }
        if (keepPrevious) {
            if (KeepAsPending(fTarget, fJournal.Dir())) {
                return true;
            }
            // No way back means no release: the copy is undone as an
            // unfinished one (by the next run's recovery if not now).
            if (km::Fs().RenameAt(fJournal.Dir().Fd(), kCopyInDoneName, fJournal.Dir().Fd(),
                                  kCopyInJournalName, 0) == 0) {
                return Fail("The previous version could not be kept for a rollback: " +
                            fTarget.Path());
            }
        }
        // A backup that cannot go now goes with the next run's recovery,
        // which the done journal calls for.
        const bool backupGone =
            !Exists(fTarget, kCopyInBackupName) || km::DiscardEntryAt(fTarget, kCopyInBackupName);
        if (backupGone) {
            fJournal.Remove(kCopyInDoneName);
        }
        return true;
    }

    // Keeps the first failure's text: what the user is told went wrong.
    bool Fail(const std::string& why) {
        if (fError.empty()) {
            fError = why;
        }
        return false;
    }

    static std::string SystemError() {
        return errno != 0 ? km::SysErrorMessage(errno) : std::string("Failed");
    }

    const km::TDir& fSource;
    const km::TDir& fTarget;
    TJournalWriter fJournal;
    bool fKeepPrevious;
    std::string fError;
};

}  // namespace

namespace {

// Adds every file below folder to need; false when the tree cannot be read.
bool AddFiles(const km::TDir& folder, km::TSpaceNeed& need) {
    std::vector<std::string> names;
    if (!km::ListNames(folder.Fd(), names)) {
        return false;
    }
    for (const std::string& name : names) {
        struct stat st {};
        if (folder.StatAt(name, st) != 0) {
            return false;
        }
        if (S_ISDIR(st.st_mode)) {
            const km::TDir sub = folder.Sub(name);
            if (!sub.Valid() || !AddFiles(sub, need)) {
                return false;
            }
        }
        need.AddFile(S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0);
    }
    return true;
}

}  // namespace

TResult<TDone> CopyInWithRollback(const km::TDir& source, const km::TDir& target,
                                  const km::TDir& journalDir, bool keepPrevious,
                                  const std::function<bool()>& makeRoom) {
    // The package's files must fit on the target's disk before the first is
    // copied: a copy that runs out of room would be rolled back, and tried
    // again on every run.
    km::TSpaceNeed need(target.Fd());
    if (AddFiles(source, need)) {
        std::string shortfall = need.Shortfall();
        if (!shortfall.empty() && makeRoom && makeRoom()) {
            shortfall = need.Shortfall();
        }
        if (!shortfall.empty()) {
            return TFailure{TTypeResult::Damaged,
                            {TProblemId::LibraryText,
                             {"Cannot extract file - not enough free space",
                              " (" + shortfall + "): " + target.Path()}}};
        }
    }
    TCopyIn copy(source, target, journalDir, keepPrevious);
    if (!copy.Run()) {
        return TFailure{TTypeResult::PlaceFailed, {TProblemId::PlaceFailed, {copy.Error()}}};
    }
    return TDone{};
}

TResult<TDone> CopyInWithRollback(const std::string& sourceDir, const std::string& targetDir,
                                  const std::string& journalDir) {
    const km::TDir source = km::TDir::Open(sourceDir);
    const km::TDir target = km::TDir::Open(targetDir);
    const km::TDir journal = journalDir.empty() ? km::TDir() : km::TDir::Open(journalDir);
    if (!target.Valid()) {
        return TFailure{TTypeResult::FolderMissing,
                        {TProblemId::Message,
                         {"The target folder does not exist: " + km::AddPathDelimiter(targetDir)}}};
    }
    return CopyInWithRollback(source, target, journal);
}

}  // namespace qb
