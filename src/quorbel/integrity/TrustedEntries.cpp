/*
 * Opens package archives and shared folders only after checking what stands at the name: its type,
 * and its owner by km's ownership checks or by membership in a shared folder's group.
 * OpenTrustedArchive opens without following links and then checks the opened descriptor.
 * LookAtSharedFolder and OpenSharedFolder stat the entry, open it, and keep the handle only when
 * its stat matches the one looked at, so a swap in between yields nothing. OpenSharedFolder also
 * renames away an entry it will not use, and it can create the folder.
 */
#include "quorbel/integrity/TrustedEntries.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "common/base/KmDebug.h"
#include "common/base/SysError.h"
#include "common/base/SystemAccount.h"
#include "common/files/DirTree.h"
#include "common/files/FileSystem.h"
#include "common/files/Ownership.h"

namespace qb {
namespace {

void Refuse(const std::string& archiveFile, const std::string& reason) {
    km::DebugWarning("package archive " + archiveFile + " left alone: " + reason,
                     "OpenTrustedArchive");
}

// Whether the account owner belongs to the group (a product user, where
// group is the configuration folder's).
bool IsMember(uid_t owner, gid_t group) {
    // An owner with no account entry counts as no member.
    const std::optional<km::TAccount> account = km::AccountWithUid(owner);
    return account && std::find(account->Groups.begin(), account->Groups.end(), group) !=
                          account->Groups.end();
}

const char* Why(const struct stat& st) {
    return S_ISLNK(st.st_mode)    ? "it is a link"
           : !S_ISDIR(st.st_mode) ? "it is not a folder"
                                  : "an account outside the product owns it";
}

}  // namespace

km::TUniqueFd OpenTrustedArchive(const km::TDir& folder, const std::string& name) {
    if (!folder.Valid()) {
        return {};
    }
    // O_NOFOLLOW makes a link fail with ELOOP. O_NONBLOCK keeps a FIFO placed under the name from
    // blocking the open.
    km::TUniqueFd file(km::Fs().OpenAt(folder.Fd(), name.c_str(),
                                       O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0));
    if (!file.Valid()) {
        const int error = errno;
        // A missing archive is the ordinary case and is not reported.
        if (error != ENOENT) {
            Refuse(folder.PathOf(name),
                   error == ELOOP ? "it is a link" : km::SysErrorMessage(error));
        }
        return {};
    }
    struct stat st {};
    // The type is checked on the opened descriptor, not on the name, so it describes the very file
    // that is returned.
    if (::fstat(file.Get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        Refuse(folder.PathOf(name), "it is not a regular file");
        return {};
    }
    if (!km::HasOwnership(st)) {
        Refuse(folder.PathOf(name), "another user owns it or may write it");
        return {};
    }
    return file;
}

bool IsProductAccount(const struct stat& entry, const km::TDir& shared) {
    struct stat st {};
    // The entry passes either km::IsOwnedByRootOrUs, or the test that its owner belongs to the
    // shared folder's group. If the shared folder is invalid or cannot be stat'ed, only the first
    // test can pass.
    return km::IsOwnedByRootOrUs(entry) ||
           (shared.Valid() && shared.Stat(st) == 0 && IsMember(entry.st_uid, st.st_gid));
}

TSharedFolder LookAtSharedFolder(const km::TDir& parent, const std::string& name) {
    TSharedFolder folder;
    struct stat st {};
    struct stat shared {};
    // An invalid parent, or a name with nothing behind it, returns the default TSharedFolder.
    if (!parent.Valid() || parent.StatAt(name, st) != 0) {
        return folder;
    }
    const bool real = S_ISDIR(st.st_mode);
    if (real && km::IsOwnedByRootOrUs(st)) {
        folder.Trust = TSharedTrust::Own;
    } else if (real && parent.Stat(shared) == 0 && IsMember(st.st_uid, shared.st_gid)) {
        folder.Trust = TSharedTrust::Product;
    } else {
        km::DebugLog(parent.PathOf(name) + " is not used: " + Why(st), "LookAtSharedFolder");
        folder.Trust = TSharedTrust::Untrusted;
        return folder;
    }
    folder.Held = parent.Sub(name);
    struct stat held {};
    // What was looked at is what is held; anything else counts as nothing
    // to use.
    if (!folder.Held.Valid() || folder.Held.Stat(held) != 0 || !km::SameFile(st, held)) {
        folder.Held = {};
        folder.Trust = TSharedTrust::Untrusted;
    }
    return folder;
}

km::TDir OpenSharedFolder(const km::TDir& parent, const std::string& name, bool create) {
    if (!parent.Valid()) {
        errno = EBADF;
        return {};
    }
    struct stat st {};
    const int err = parent.StatAt(name, st);
    // Here only a folder that passes km::IsOwnedByRootOrUs is used; group membership alone is not
    // enough, unlike in LookAtSharedFolder.
    if (err == 0 && S_ISDIR(st.st_mode) && km::IsOwnedByRootOrUs(st)) {
        km::TDir held = parent.Sub(name);
        struct stat heldStat {};
        // What was looked at is what is held.
        if (held.Valid() && held.Stat(heldStat) == 0 && km::SameFile(st, heldStat)) {
            return held;
        }
        // EAGAIN reports that the entry changed between the stat and the open. A failed open keeps
        // its own errno.
        errno = held.Valid() ? EAGAIN : errno;
        return {};
    }
    if (err == 0) {
        // Anything else at the name is renamed to name.~qbrefused, which replaces an earlier one,
        // so the folder can be made in its place.
        const std::string aside = name + ".~qbrefused";
        km::DebugWarning(parent.PathOf(name) + " set aside as " + aside + ": " + Why(st),
                         "OpenSharedFolder");
        km::DeleteEntryAt(parent.Fd(), aside.c_str());
        if (km::Fs().RenameAt(parent.Fd(), name.c_str(), parent.Fd(), aside.c_str(), 0) != 0) {
            return {};
        }
    } else if (err != ENOENT) {
        errno = err;
        return {};
    }
    if (!create) {
        errno = ENOENT;
        return {};
    }
    // EEXIST is tolerated when the entry appeared meanwhile. The recursive call, with create
    // false, checks the entry anew and never creates it again.
    if (km::Fs().MkdirAt(parent.Fd(), name.c_str(), 0777) != 0 && errno != EEXIST) {
        return {};
    }
    return OpenSharedFolder(parent, name, false);
}

}  // namespace qb
