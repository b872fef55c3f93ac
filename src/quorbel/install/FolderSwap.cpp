#include "quorbel/install/FolderSwap.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "common/base/SysError.h"
#include "common/files/DirTree.h"
#include "common/files/FileSystem.h"
#include "common/files/FolderMode.h"
#include "common/files/PathUtil.h"
#include "common/files/Trash.h"
#include "quorbel/install/KeptVersion.h"

namespace qb {
namespace {

bool Exists(const km::TDir& dir, const std::string& name) {
    struct stat st {};
    return dir.StatAt(name, st) == 0;
}

// 0 or the errno of the failed rename.
int Rename(const km::TDir& fromDir, const std::string& from, const km::TDir& toDir,
           const std::string& to, unsigned flags) {
    if (km::Fs().RenameAt(fromDir.Fd(), from.c_str(), toDir.Fd(), to.c_str(), flags) == 0) {
        return 0;
    }
    return errno;
}

TFailure PlaceFailed(const std::string& why) {
    return {TTypeResult::PlaceFailed, {TProblemId::PlaceFailed, {why}}};
}

// A rename that failed with err.
TFailure RenameFailed(int err, const km::TDir& fromDir, const std::string& from,
                      const km::TDir& toDir, const std::string& to) {
    return PlaceFailed(km::SysErrorMessage(err) + ": " + fromDir.PathOf(from) + " -> " +
                       toDir.PathOf(to));
}

// Why a release whose previous version could not be kept was not placed
// (where the product's check may take it back).
TFailure NotKept(const km::TDir& parent, const std::string& targetName) {
    return PlaceFailed("The previous version could not be kept for a rollback: " +
                       parent.PathOf(targetName));
}

// The swap where the file system cannot exchange two entries.
TResult<TDone> ReplaceByAside(const km::TDir& from, const std::string& newName,
                              const km::TDir& parent, const std::string& targetName,
                              bool keepPrevious) {
    const std::string aside = FolderSwapAsideName(targetName);
    const bool hadOld = Exists(parent, targetName);
    if (hadOld) {
        if (const int err = Rename(parent, targetName, parent, aside, 0); err != 0) {
            return RenameFailed(err, parent, targetName, parent, aside);
        }
    }
    if (const int err = Rename(from, newName, parent, targetName, 0); err != 0) {
        if (hadOld) {
            Rename(parent, aside, parent, targetName, 0);
        }
        return RenameFailed(err, from, newName, parent, targetName);
    }
    if (keepPrevious && !KeepSwappedOut(parent, aside, parent, targetName, hadOld) &&
        Rename(parent, targetName, from, newName, 0) == 0) {
        // No way back means no release: the old folder returns (or, should
        // that fail, waits aside for the recovery, which puts it back).
        if (hadOld) {
            Rename(parent, aside, parent, targetName, 0);
        }
        return NotKept(parent, targetName);
    }
    km::DiscardEntryAt(parent, aside);
    return TDone{};
}

}  // namespace

std::string FolderSwapAsideName(const std::string& targetName) {
    return km::RemovePathDelimiter(targetName) + ".~qbold";
}

namespace {

// After the new folder and the one at the target's name changed places
// (SwapKeeping): the old one, now at incoming, is kept where it is a
// folder; one that cannot be kept means no release, and the old folder
// returns.
TResult<TDone> KeepExchanged(const km::TDir& parent, const std::string& incoming,
                             const std::string& targetName) {
    struct stat old {};
    const bool folder = parent.StatAt(incoming, old) == 0 && S_ISDIR(old.st_mode);
    if (folder && !KeepSwappedOut(parent, incoming, parent, targetName, true) &&
        Rename(parent, incoming, parent, targetName, RENAME_EXCHANGE) == 0) {
        km::DeleteEntryAt(parent.Fd(), incoming.c_str());
        return NotKept(parent, targetName);
    }
    if (!folder) {
        // A link or a file stood there: never the version to go back to.
        km::DeleteEntryAt(parent.Fd(), incoming.c_str());
    }
    return TDone{};
}

// The swap where the old folder is kept: the new one first moves beside the
// target under the incoming name, then the two change places, so that the
// old folder waits at a name the next run knows until it is kept (a kill
// between the steps leaves it there, never in a working folder that goes).
TResult<TDone> SwapKeeping(const km::TDir& from, const std::string& newName, const km::TDir& parent,
                           const std::string& targetName) {
    const std::string incoming = IncomingFolderName(targetName);
    if (!DiscardEntry(parent, incoming)) {
        return PlaceFailed(km::SysErrorMessage(errno) + ": " + parent.PathOf(incoming));
    }
    if (const int err = Rename(from, newName, parent, incoming, RENAME_NOREPLACE); err != 0) {
        return RenameFailed(err, from, newName, parent, incoming);
    }
    const int err = Rename(parent, incoming, parent, targetName, RENAME_EXCHANGE);
    if (err == 0) {
        return KeepExchanged(parent, incoming, targetName);
    }
    if (err == ENOENT && !Exists(parent, targetName)) {
        if (const int placed = Rename(parent, incoming, parent, targetName, RENAME_NOREPLACE);
            placed != 0) {
            km::DeleteEntryAt(parent.Fd(), incoming.c_str());
            return RenameFailed(placed, parent, incoming, parent, targetName);
        }
        if (!KeepSwappedOut(parent, incoming, parent, targetName, false) &&
            Rename(parent, targetName, from, newName, RENAME_NOREPLACE) == 0) {
            return NotKept(parent, targetName);
        }
        return TDone{};
    }
    // Back where it came from, for the swap without exchange.
    Rename(parent, incoming, from, newName, RENAME_NOREPLACE);
    if (err == EINVAL || err == ENOSYS || err == EOPNOTSUPP) {
        return ReplaceByAside(from, newName, parent, targetName, true);
    }
    return RenameFailed(err, parent, incoming, parent, targetName);
}

// The swap itself.
TResult<TDone> Swap(const km::TDir& from, const std::string& newName, const km::TDir& parent,
                    const std::string& targetName, bool keepPrevious) {
    RecoverFolderSwap(parent, targetName);
    if (keepPrevious) {
        return SwapKeeping(from, newName, parent, targetName);
    }
    const int err = Rename(from, newName, parent, targetName, RENAME_EXCHANGE);
    if (err == 0) {
        // The old folder (or the link that stood there) is now newName in
        // from; it goes as an entry, never followed.
        km::DiscardEntryAt(from, newName, parent);
        return TDone{};
    }
    if (err == ENOENT && !Exists(parent, targetName)) {
        if (const int placed = Rename(from, newName, parent, targetName, RENAME_NOREPLACE);
            placed != 0) {
            return RenameFailed(placed, from, newName, parent, targetName);
        }
        return TDone{};
    }
    if (err == EINVAL || err == ENOSYS || err == EOPNOTSUPP) {
        return ReplaceByAside(from, newName, parent, targetName, false);
    }
    return RenameFailed(err, from, newName, parent, targetName);
}

}  // namespace

TResult<TDone> ReplaceFolder(const km::TDir& from, const std::string& newName,
                             const km::TDir& parent, const std::string& targetName,
                             bool keepPrevious) {
    struct stat st {};
    if (from.StatAt(newName, st) != 0 || !S_ISDIR(st.st_mode)) {
        return PlaceFailed("The package holds no folder " + from.PathOf(newName));
    }
    // The new folder takes the place of the old in parent: its folders get
    // the modes a folder made there gets, as the product's set-up wants.
    if (const km::TDir made = from.Sub(newName);
        !made.Valid() || km::FitFolderMode(made.Fd(), parent.Fd(), st.st_mode) != 0 ||
        !km::FitFolderModesBelow(made.Fd())) {
        return PlaceFailed(km::SysErrorMessage(errno) + ": " + from.PathOf(newName));
    }
    return Swap(from, newName, parent, targetName, keepPrevious);
}

TResult<TDone> ReplaceFolder(const std::string& newFolder, const std::string& targetDir) {
    const km::TPathSplit source = km::SplitPath(km::RemovePathDelimiter(newFolder));
    const km::TPathSplit target = km::SplitPath(km::RemovePathDelimiter(targetDir));
    const km::TDir from = km::TDir::Open(source.Parent);
    const km::TDir parent = km::TDir::Open(target.Parent);
    if (!from.Valid() || !parent.Valid()) {
        return PlaceFailed(km::SysErrorMessage(errno) + ": " +
                           (from.Valid() ? target.Parent : source.Parent));
    }
    return ReplaceFolder(from, source.Name, parent, target.Name);
}

void RecoverFolderSwap(const km::TDir& parent, const std::string& targetName) {
    const std::string aside = FolderSwapAsideName(targetName);
    if (!Exists(parent, aside)) {
        return;
    }
    if (Exists(parent, targetName)) {
        km::DeleteEntryAt(parent.Fd(), aside.c_str());
    } else {
        Rename(parent, aside, parent, targetName, 0);
    }
}

void RecoverFolderSwap(const std::string& targetDir) {
    const km::TPathSplit target = km::SplitPath(km::RemovePathDelimiter(targetDir));
    const km::TDir parent = km::TDir::Open(target.Parent);
    if (parent.Valid()) {
        RecoverFolderSwap(parent, target.Name);
    }
}

}  // namespace qb
