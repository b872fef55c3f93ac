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

// 0 or the errno of the failed rename (then described in error).
int Rename(const km::TDir& fromDir, const std::string& from, const km::TDir& toDir,
           const std::string& to, unsigned flags, std::string* error = nullptr) {
    if (km::Fs().RenameAt(fromDir.Fd(), from.c_str(), toDir.Fd(), to.c_str(), flags) == 0) {
        return 0;
    }
    const int err = errno;
    if (error != nullptr) {
        *error = km::SysErrorMessage(err) + ": " + fromDir.PathOf(from) + " -> " + toDir.PathOf(to);
    }
    return err;
}

// Why a release whose previous version could not be kept was not placed
// (where the product's check may take it back).
constexpr const char* kNotKept = "The previous version could not be kept for a rollback: ";

// The swap where the file system cannot exchange two entries.
bool ReplaceByAside(const km::TDir& from, const std::string& newName, const km::TDir& parent,
                    const std::string& targetName, bool keepPrevious, std::string* error) {
    const std::string aside = FolderSwapAsideName(targetName);
    const bool hadOld = Exists(parent, targetName);
    if (hadOld && Rename(parent, targetName, parent, aside, 0, error) != 0) {
        return false;
    }
    if (Rename(from, newName, parent, targetName, 0, error) != 0) {
        if (hadOld) {
            Rename(parent, aside, parent, targetName, 0);
        }
        return false;
    }
    if (keepPrevious && !KeepSwappedOut(parent, aside, parent, targetName, hadOld) &&
        Rename(parent, targetName, from, newName, 0) == 0) {
        // No way back means no release: the old folder returns (or, should
        // that fail, waits aside for the recovery, which puts it back).
        if (hadOld) {
            Rename(parent, aside, parent, targetName, 0);
        }
        *error = kNotKept + parent.PathOf(targetName);
        return false;
    }
    km::DiscardEntryAt(parent, aside);
    return true;
}

}  // namespace

std::string FolderSwapAsideName(const std::string& targetName) {
    return km::RemovePathDelimiter(targetName) + ".~qbold";
}

namespace {

TFailure PlaceFailed(const std::string& why) {
    return {TTypeResult::PlaceFailed, {TProblemId::PlaceFailed, {why}}};
}

// The swap where the old folder is kept: the new one first moves beside the
// target under the incoming name, then the two change places, so that the
// old folder waits at a name the next run knows until it is kept (a kill
// between the steps leaves it there, never in a working folder that goes).
bool SwapKeeping(const km::TDir& from, const std::string& newName, const km::TDir& parent,
                 const std::string& targetName, std::string& why) {
    const std::string incoming = IncomingFolderName(targetName);
    if (!DiscardEntry(parent, incoming) ||
        Rename(from, newName, parent, incoming, RENAME_NOREPLACE, &why) != 0) {
        why = why.empty() ? km::SysErrorMessage(errno) + ": " + parent.PathOf(incoming) : why;
        return false;
    }
    const int err = Rename(parent, incoming, parent, targetName, RENAME_EXCHANGE, &why);
    if (err == 0) {
        struct stat old {};
        const bool folder = parent.StatAt(incoming, old) == 0 && S_ISDIR(old.st_mode);
        if (folder && !KeepSwappedOut(parent, incoming, parent, targetName, true) &&
            Rename(parent, incoming, parent, targetName, RENAME_EXCHANGE) == 0) {
            // No way back means no release: the old folder returned.
            km::DeleteEntryAt(parent.Fd(), incoming.c_str());
            why = kNotKept + parent.PathOf(targetName);
            return false;
        }
        if (!folder) {
            // A link or a file stood there: never the version to go back to.
            km::DeleteEntryAt(parent.Fd(), incoming.c_str());
        }
        return true;
    }
    if (err == ENOENT && !Exists(parent, targetName)) {
        if (Rename(parent, incoming, parent, targetName, RENAME_NOREPLACE, &why) != 0) {
            km::DeleteEntryAt(parent.Fd(), incoming.c_str());
            return false;
        }
        if (!KeepSwappedOut(parent, incoming, parent, targetName, false) &&
            Rename(parent, targetName, from, newName, RENAME_NOREPLACE) == 0) {
            why = kNotKept + parent.PathOf(targetName);
            return false;
        }
        return true;
    }
    // Back where it came from, for the swap without exchange.
    Rename(parent, incoming, from, newName, RENAME_NOREPLACE);
    if (err == EINVAL || err == ENOSYS || err == EOPNOTSUPP) {
        return ReplaceByAside(from, newName, parent, targetName, true, &why);
    }
    return false;
}

// The swap itself; false with why set.
bool Swap(const km::TDir& from, const std::string& newName, const km::TDir& parent,
          const std::string& targetName, bool keepPrevious, std::string& why) {
    RecoverFolderSwap(parent, targetName);
    if (keepPrevious) {
        return SwapKeeping(from, newName, parent, targetName, why);
    }
    const int err = Rename(from, newName, parent, targetName, RENAME_EXCHANGE, &why);
    if (err == 0) {
        // The old folder (or the link that stood there) is now newName in
        // from; it goes as an entry, never followed, unless it is kept (a
        // folder alone: a link is never the version to go back to).
        struct stat old {};
        if (keepPrevious && from.StatAt(newName, old) == 0 && S_ISDIR(old.st_mode) &&
            !KeepSwappedOut(from, newName, parent, targetName, true) &&
            Rename(from, newName, parent, targetName, RENAME_EXCHANGE) == 0) {
            // No way back means no release: the old folder returned.
            why = kNotKept + parent.PathOf(targetName);
            return false;
        }
        km::DiscardEntryAt(from, newName, parent);
        return true;
    }
    if (err == ENOENT && !Exists(parent, targetName)) {
        if (Rename(from, newName, parent, targetName, RENAME_NOREPLACE, &why) != 0) {
            return false;
        }
        if (keepPrevious && !KeepSwappedOut(from, newName, parent, targetName, false) &&
            Rename(parent, targetName, from, newName, RENAME_NOREPLACE) == 0) {
            why = kNotKept + parent.PathOf(targetName);
            return false;
        }
        return true;
    }
    if (err == EINVAL || err == ENOSYS || err == EOPNOTSUPP) {
        return ReplaceByAside(from, newName, parent, targetName, keepPrevious, &why);
    }
    return false;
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
    std::string why;
    if (!Swap(from, newName, parent, targetName, keepPrevious, why)) {
        return PlaceFailed(why);
    }
    return TDone{};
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
