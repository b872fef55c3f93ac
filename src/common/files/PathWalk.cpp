/*
 * Resolves a path one component at a time on O_PATH handles. Run checks the path's form and enters
 * the start folder, then feeds components from a queue to Step. Step checks the parent folder,
 * opens or makes the next name and, for an allowed link, puts the target's components at the front
 * of the queue in its place. fEntries is the stack of handles walked so far: ".." pops it and an
 * absolute link target cuts it back to the start. Finish checks the last entry against the flags,
 * Reopen turns it into the result's handle, and any failure goes through Fail, which records errno
 * and reason and drops that handle.
 */
#include "common/files/PathWalk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <deque>

#include "common/base/SysError.h"
#include "common/files/FileSystem.h"
#include "common/files/Ownership.h"
#include "common/files/SafeName.h"

namespace km {
namespace {

// No sane path needs more (the kernel's own limit).
constexpr int kMaxLinks = 40;

// O_PATH opens a name without read permission and O_NOFOLLOW keeps it from following a link, so
// the entry itself is what fstat then looks at, a link included.
constexpr int kLookFlags = O_PATH | O_NOFOLLOW | O_CLOEXEC;

// Empty parts are dropped, so "a//b/" gives "a", "b" and "/" gives nothing; "." and ".." are kept
// for Run to handle. Looping while start <= size takes the part after the last "/".
std::deque<std::string> Components(const std::string& path) {
    std::deque<std::string> parts;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        end = end == std::string::npos ? path.size() : end;
        if (end > start) {
            parts.push_back(path.substr(start, end - start));
        }
        start = end + 1;
    }
    return parts;
}

// Relative walks start at "", so Join("", "a") is "a"; Join("/", "a") is "/a" rather than "//a".
std::string Join(const std::string& folder, const std::string& name) {
    return folder.empty() ? name : folder == "/" ? "/" + name : folder + "/" + name;
}

class TWalker {
  public:
    TWalker(bool beneath, unsigned flags, mode_t folderMode)
        : fBeneath(beneath), fFlags(flags), fFolderMode(folderMode) {}

    TWalkResult Run(int start, const std::string& path);

  private:
    // An entry reached: a folder on the way, or what the walk ends at.
    struct TEntry {
        TUniqueFd Fd;  // O_PATH
        std::string Path;
        std::string Name;  // in the entry before it
        struct stat St {};
    };

    bool Has(unsigned flag) const { return (fFlags & flag) != 0; }
    bool Fail(int error, const std::string& why);
    bool FailSys(int error, const std::string& path) {
        return Fail(error, SysErrorMessage(error) + ": " + (path.empty() ? "." : path));
    }
    bool Enter(TUniqueFd fd, const std::string& name);
    enum class TStep { Failed, Walked, Missing };
    TStep Step(const std::string& name, std::deque<std::string>& rest, int& links);
    bool OwnedAs(const TEntry& entry, TOwnership ownership);
    bool Finish();
    bool Reopen(const TEntry& last);

    const bool fBeneath;
    const unsigned fFlags;
    const mode_t fFolderMode;
    // The folders walked into, the start first; what the walk ends at last.
    std::vector<TEntry> fEntries;
    TWalkResult fResult;
};

bool TWalker::Fail(int error, const std::string& why) {
    fResult.Error = error;
    fResult.Why = why;
    fResult.Fd.Reset();
    return false;
}

// Takes fd (opened O_PATH as name below the last entry) as the next entry.
bool TWalker::Enter(TUniqueFd fd, const std::string& name) {
    TEntry entry;
    // The first entry is the start folder, named "" below a held folder or "/" for an absolute
    // walk. Step hands over an fd it did not check, so a failed openat is reported here with errno
    // and the path.
    entry.Path = fEntries.empty() ? (fBeneath ? "" : "/") : Join(fEntries.back().Path, name);
    if (!fd.Valid()) {
        return FailSys(errno, entry.Path);
    }
    if (::fstat(fd.Get(), &entry.St) != 0) {
        return FailSys(errno, entry.Path);
    }
    // The start of a beneath walk is the caller's folder and is exempt; every other entry, a made
    // folder or a link included, must pass.
    if (Has(kWalkOwnerRule) && !(fBeneath && fEntries.empty()) && !IsOwnedByRootOrUs(entry.St)) {
        return Fail(EPERM, entry.Path + " belongs to another account");
    }
    entry.Fd = std::move(fd);
    entry.Name = name;
    fEntries.push_back(std::move(entry));
    return true;
}

// The front entry of a beneath walk always passes; any other must meet the ownership asked for, as
// km::TOwnership defines it.
bool TWalker::OwnedAs(const TEntry& entry, TOwnership ownership) {
    if (!Has(kWalkOwnerRule) || (fBeneath && &entry == &fEntries.front()) ||
        HasOwnership(entry.St, ownership)) {
        return true;
    }
    return Fail(EPERM, entry.Path + " may be written by other accounts");
}

// Walks one component below the last entry.
TWalker::TStep TWalker::Step(const std::string& name, std::deque<std::string>& rest, int& links) {
    const TEntry& parent = fEntries.back();
    if (!S_ISDIR(parent.St.st_mode)) {
        Fail(ENOTDIR, parent.Path + " is not a folder");
        return TStep::Failed;
    }
    // The parent is checked before anything is opened or made in it. TrustedParent lets a sticky
    // folder others may write serve as a parent unless kWalkNoStickyParents asks for Trusted.
    if (!OwnedAs(parent,
                 Has(kWalkNoStickyParents) ? TOwnership::Trusted : TOwnership::TrustedParent)) {
        return TStep::Failed;
    }
    const std::string path = Join(parent.Path, name);
    TUniqueFd fd(::openat(parent.Fd.Get(), name.c_str(), kLookFlags));
    // EEXIST means the folder appeared meanwhile and is not a failure: the name is opened again
    // either way, and whatever is there is checked like any entry. Only folders this call made go
    // into Made.
    if (!fd.Valid() && errno == ENOENT && Has(kWalkMakeFolders)) {
        if (Fs().MkdirAt(parent.Fd.Get(), name.c_str(), fFolderMode) == 0) {
            fResult.Made.push_back(path);
        } else if (errno != EEXIST) {
            FailSys(errno, path);
            return TStep::Failed;
        }
        fd.Reset(::openat(parent.Fd.Get(), name.c_str(), kLookFlags));
    }
    // The name goes back to the front of rest, so Run's join of rest names every component not
    // found.
    if (!fd.Valid() && errno == ENOENT && Has(kWalkMissingOk)) {
        rest.push_front(name);
        return TStep::Missing;
    }
    if (!Enter(std::move(fd), name)) {
        return TStep::Failed;
    }
    const TEntry& entry = fEntries.back();
    if (!S_ISLNK(entry.St.st_mode)) {
        return TStep::Walked;
    }
    // A link is followed only in an absolute walk with both kWalkOwnerRule and kWalkTrustedLinks;
    // Enter has checked its owner already.
    if (fBeneath || !Has(kWalkOwnerRule) || !Has(kWalkTrustedLinks)) {
        Fail(ELOOP, path + " is a link");
        return TStep::Failed;
    }
    if (++links > kMaxLinks) {
        Fail(ELOOP, path + " leads through too many links");
        return TStep::Failed;
    }
    // The link was checked (its owner; its folder on the way): its target
    // is walked in its place.
    char target[PATH_MAX];
    // An empty name makes readlinkat read the link held by the handle, so the target is that of
    // the entry checked. A result that fills the buffer may be cut, so it fails as too long.
    const ssize_t n = ::readlinkat(entry.Fd.Get(), "", target, sizeof target);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof target) {
        Fail(n < 0 ? errno : ENAMETOOLONG, path + " cannot be read");
        return TStep::Failed;
    }
    const std::string to(target, static_cast<size_t>(n));
    // The link's entry is dropped and its target walked from the link's folder, or from the start
    // when absolute. For example, link /a/l -> ../b with rest [c] gives rest [.., b, c], walked
    // from /a.
    fEntries.pop_back();
    if (to.front() == '/') {
        fEntries.resize(1);
    }
    std::deque<std::string> parts = Components(to);
    rest.insert(rest.begin(), parts.begin(), parts.end());
    return TStep::Walked;
}

// Checks what the walk ended at and opens it as the flags ask.
bool TWalker::Finish() {
    const TEntry& last = fEntries.back();
    fResult.Path = last.Path;
    // Where the rest is still to be made, anybody could make it first.
    const bool lastIsParent = Has(kWalkLastIsParent) && fResult.Missing.empty();
    // TrustedParent suffices only for a complete walk with kWalkLastIsParent; when components are
    // missing, the last folder is where they would be made, so it must be Trusted.
    if (!OwnedAs(last, lastIsParent ? TOwnership::TrustedParent : TOwnership::Trusted)) {
        return false;
    }
    if (Has(kWalkFolder) && !S_ISDIR(last.St.st_mode)) {
        return Fail(ENOTDIR, last.Path + " is not a folder");
    }
    if (Has(kWalkRegularFile) && !S_ISREG(last.St.st_mode)) {
        return Fail(S_ISDIR(last.St.st_mode) ? EISDIR : EINVAL,
                    last.Path + " is not a regular file");
    }
    return Reopen(last);
}

// The result's handle of last: the O_PATH one, or one opened for reading
// that must be the very entry that was checked.
bool TWalker::Reopen(const TEntry& last) {
    // The O_PATH handle is duplicated close-on-exec, so the result owns a copy independent of
    // fEntries.
    if (!Has(kWalkFolder) && !Has(kWalkRegularFile)) {
        fResult.Fd.Reset(::fcntl(last.Fd.Get(), F_DUPFD_CLOEXEC, 0));
        return fResult.Fd.Valid() || FailSys(errno, last.Path);
    }
    if (Has(kWalkFolder)) {
        // Opening "." through the held handle yields that very folder, with no name looked up
        // again.
        fResult.Fd.Reset(::openat(last.Fd.Get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        return fResult.Fd.Valid() || FailSys(errno, last.Path);
    }
    // The start is always a folder, so a regular file here has a parent entry. It is opened by
    // name in that parent and compared by device and inode with what was checked; a swap in
    // between fails with EAGAIN.
    const TEntry& parent = fEntries[fEntries.size() - 2];
    fResult.Fd.Reset(::openat(parent.Fd.Get(), last.Name.c_str(),
                              O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
    struct stat st {};
    if (!fResult.Fd.Valid() || ::fstat(fResult.Fd.Get(), &st) != 0) {
        return FailSys(errno, last.Path);
    }
    if (st.st_dev != last.St.st_dev || st.st_ino != last.St.st_ino) {
        return Fail(EAGAIN, last.Path + " changed while it was looked at");
    }
    return true;
}

TWalkResult TWalker::Run(int start, const std::string& path) {
    // The form of the path is checked before anything is opened.
    if (HasNulByte(path)) {
        Fail(EINVAL, "the path holds a NUL byte");
        return std::move(fResult);
    }
    if (fBeneath && !path.empty() && path.front() == '/') {
        Fail(EXDEV, path + " is not below the folder");
        return std::move(fResult);
    }
    if (!fBeneath && (path.empty() || path.front() != '/')) {
        Fail(EINVAL, "it is not an absolute path");
        return std::move(fResult);
    }
    // Run does not use start in an absolute walk, which opens "/" instead.
    if (!Enter(TUniqueFd(fBeneath ? ::openat(start, ".", kLookFlags) : ::open("/", kLookFlags)),
               "")) {
        return std::move(fResult);
    }
    std::deque<std::string> rest = Components(path);
    int links = 0;
    while (!rest.empty()) {
        const std::string name = rest.front();
        rest.pop_front();
        if (name == ".") {
            continue;
        }
        // ".." never pops the start, so "/.." stays "/". The current entry must be a folder, so
        // "/etc/passwd/.." fails with ENOTDIR.
        if (name == "..") {
            if (fBeneath) {
                Fail(EXDEV, path + " leads out of the folder");
                return std::move(fResult);
            }
            if (!S_ISDIR(fEntries.back().St.st_mode)) {
                Fail(ENOTDIR, fEntries.back().Path + " is not a folder");
                return std::move(fResult);
            }
            if (fEntries.size() > 1) {
                fEntries.pop_back();
            }
            continue;
        }
        // links counts across the whole walk, so all followed links together are limited to
        // kMaxLinks.
        const TStep step = Step(name, rest, links);
        if (step == TStep::Failed) {
            return std::move(fResult);
        }
        if (step == TStep::Missing) {
            break;
        }
    }
    // After a Missing step, rest holds the unreached components, e.g. [x, y] becomes "x/y"; after
    // a full walk it is empty and Missing is "".
    std::string missing;
    for (const std::string& part : rest) {
        missing = Join(missing, part);
    }
    fResult.Missing = missing;
    // Finish records any failure in fResult, so its return value is not needed.
    Finish();
    return std::move(fResult);
}

}  // namespace

TWalkResult WalkPath(const std::string& path, unsigned flags, mode_t folderMode) {
    return TWalker(false, flags, folderMode).Run(AT_FDCWD, path);
}

TWalkResult WalkBeneath(int dir, const std::string& path, unsigned flags, mode_t folderMode) {
    return TWalker(true, flags, folderMode).Run(dir, path);
}

}  // namespace km
