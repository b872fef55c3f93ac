#include "common/files/TreeCopy.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/files/DirTree.h"
#include "common/files/FileCopy.h"
#include "common/files/FileSystem.h"
#include "common/files/UniqueFd.h"
#include "common/files/WorkerThreads.h"

namespace km {
namespace {

// A file to copy, opened without waiting should something else have taken
// its place meanwhile (a FIFO): the copy refuses anything but a regular
// file.
int OpenRegularAt(int parent, const char* name) {
    return Fs().OpenAt(parent, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
}

bool CopyLinkAt(int srcParent, const char* srcName, const struct stat& st, int dstParent,
                const char* dstName) {
    std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
    const ssize_t n = ::readlinkat(srcParent, srcName, target.data(), target.size());
    if (n < 0 || static_cast<std::size_t>(n) >= target.size()) {
        return false;
    }
    target.resize(static_cast<std::size_t>(n));
    struct stat existing {};
    if (::fstatat(dstParent, dstName, &existing, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISDIR(existing.st_mode) || Fs().UnlinkAt(dstParent, dstName, 0) != 0) {
            return false;
        }
    }
    if (Fs().SymlinkAt(target.c_str(), dstParent, dstName) != 0) {
        return false;
    }
    const timespec times[2] = {st.st_atim, st.st_mtim};
    ::utimensat(dstParent, dstName, times, AT_SYMLINK_NOFOLLOW);
    return true;
}

// Shares waiting for a thread: enough to keep every helper busy, few enough
// that the folders they hold open stay few.
constexpr std::size_t kMaxWaiting = 16;
// A thread copies the files of one folder together, up to this many: two
// threads making files in one folder at once wait for each other on the
// folder's lock (and spin for it).
constexpr std::size_t kMaxShare = 64;
constexpr unsigned kMaxThreads = 4;

// A folder being copied: held open on both sides while anything in it is
// still being copied.
struct TFolder {
    TUniqueFd Src;
    TUniqueFd Dst;
    std::shared_ptr<TFolder> Parent;
    // The walk's own hold, and one for each file and subfolder not yet done.
    std::atomic<int> Holds{1};
    bool Created = false;
    mode_t RestoreMode = 0;
    struct stat SrcStat {};
};

// Files of one folder, copied by one thread.
struct TFileCopy {
    std::shared_ptr<TFolder> Folder;
    std::vector<std::string> Files;
};

class TTreeCopy {
  public:
    bool Run(int srcParent, const char* srcName, const struct stat& st, int dstParent,
             const char* dstName) {
        try {
            Walk(nullptr, srcParent, srcName, st, dstParent, dstName);
        } catch (...) {
            EndWalk();
            throw;
        }
        EndWalk();
        return fOk;
    }

  private:
    void Walk(const std::shared_ptr<TFolder>& parent, int srcParent, const char* srcName,
              const struct stat& st, int dstParent, const char* dstName) {
        auto folder = std::make_shared<TFolder>();
        folder->SrcStat = st;
        folder->Src = OpenFolderAt(srcParent, srcName, false);
        if (!folder->Src.Valid()) {
            fOk = false;
            return;
        }
        folder->Created = Fs().MkdirAt(dstParent, dstName, 0700) == 0;
        if (!folder->Created && errno != EEXIST) {
            fOk = false;
            return;
        }
        // An existing link to a directory at the destination is merged into,
        // as the product's own layout may use such links; a folder made here
        // is never reached through one, so that its files go where it was
        // made.
        folder->Dst = OpenFolderAt(dstParent, dstName, !folder->Created);
        if (!folder->Dst.Valid()) {
            fOk = false;
            return;
        }
        // An existing folder belongs to the product: it keeps its own mode
        // and times, and is made writable only for the time of the copy.
        struct stat dstStat {};
        if (!folder->Created && ::fstat(folder->Dst.Get(), &dstStat) == 0 &&
            (dstStat.st_mode & 0300) != 0300 &&
            Fs().Fchmod(folder->Dst.Get(), (dstStat.st_mode & 07777) | 0300) == 0) {
            folder->RestoreMode = dstStat.st_mode & 07777;
        }
        if (parent) {
            ++parent->Holds;
            folder->Parent = parent;
        }
        std::vector<TListedEntry> entries;
        if (!ListEntries(folder->Src.Get(), entries)) {
            fOk = false;
        }
        TFileCopy files{folder, {}};
        for (TListedEntry& listed : entries) {
            const char* name = listed.Name.c_str();
            // A regular file needs no look here: its copy looks at what it
            // opened.
            struct stat entry {};
            if (!listed.Regular &&
                ::fstatat(folder->Src.Get(), name, &entry, AT_SYMLINK_NOFOLLOW) != 0) {
                fOk = false;
            } else if (listed.Regular || S_ISREG(entry.st_mode)) {
                files.Files.push_back(std::move(listed.Name));
                if (files.Files.size() == kMaxShare) {
                    Queue(std::exchange(files, TFileCopy{folder, {}}));
                }
            } else if (S_ISDIR(entry.st_mode)) {
                Walk(folder, folder->Src.Get(), name, entry, folder->Dst.Get(), name);
            } else if (!CopyEntryAt(folder->Src.Get(), name, folder->Dst.Get(), name)) {
                fOk = false;  // a link is copied as a link; anything else fails
            }
        }
        if (!files.Files.empty()) {
            Queue(std::move(files));
        }
        Release(std::move(folder));
    }

    // Drops one hold of folder; the last one gives it its mode and times
    // and drops its hold of its parent.
    void Release(std::shared_ptr<TFolder> folder) {
        while (folder && --folder->Holds == 0) {
            Finish(*folder);
            std::shared_ptr<TFolder> parent = std::move(folder->Parent);
            folder = std::move(parent);
        }
    }

    void Finish(const TFolder& folder) {
        const int dst = folder.Dst.Get();
        if (!folder.Created) {
            if (folder.RestoreMode != 0 && Fs().Fchmod(dst, folder.RestoreMode) != 0) {
                fOk = false;
            }
            return;
        }
        const timespec times[2] = {folder.SrcStat.st_atim, folder.SrcStat.st_mtim};
        if (Fs().Fchmod(dst, folder.SrcStat.st_mode & kCopiedModeBits) != 0 ||
            Fs().Futimens(dst, times) != 0) {
            fOk = false;
        }
    }

    void Copy(TFileCopy& share) {
        const TFolder& folder = *share.Folder;
        for (const std::string& name : share.Files) {
            const TUniqueFd in(OpenRegularAt(folder.Src.Get(), name.c_str()));
            if (!in.Valid() || CopyOwnFileAt(in.Get(), folder.Dst.Get(), name.c_str(),
                                             folder.Created, fClone) != 0) {
                fOk = false;
            }
        }
        Release(std::move(share.Folder));
    }

    // Hands files to a helper; copies one waiting share here when too many
    // wait already.
    void Queue(TFileCopy files) {
        ++files.Folder->Holds;
        std::unique_lock lock(fMutex);
        fWaiting.push_back(std::move(files));
        if (!fHelpers && fWaiting.size() > 1) {
            lock.unlock();
            fHelpers.emplace(WorkerCount(kMaxThreads) - 1, [this] { Help(); });
            return;
        }
        if (fWaiting.size() <= kMaxWaiting) {
            fWake.notify_one();
            return;
        }
        TFileCopy mine = std::move(fWaiting.front());
        fWaiting.pop_front();
        lock.unlock();
        Copy(mine);
    }

    // Takes one waiting file; false when none waits and the walk is over.
    bool Take(TFileCopy& file, bool wait) {
        std::unique_lock lock(fMutex);
        if (wait) {
            fWake.wait(lock, [this] { return !fWaiting.empty() || fWalkDone; });
        }
        if (fWaiting.empty()) {
            return false;
        }
        file = std::move(fWaiting.front());
        fWaiting.pop_front();
        return true;
    }

    void Help() {
        TFileCopy file;
        while (Take(file, true)) {
            Copy(file);
        }
    }

    // Copies what still waits, with the helpers, and waits for them.
    void EndWalk() {
        {
            const std::lock_guard lock(fMutex);
            fWalkDone = true;
        }
        fWake.notify_all();
        TFileCopy file;
        while (Take(file, false)) {
            Copy(file);
        }
        if (fHelpers) {
            fHelpers->Join();
        }
    }

    std::atomic<bool> fOk{true};
    TCloneProbe fClone;
    std::mutex fMutex;
    std::condition_variable fWake;
    std::deque<TFileCopy> fWaiting;
    bool fWalkDone = false;
    std::optional<TWorkerThreads> fHelpers;
};

}  // namespace

bool CopyFolderAt(int srcParent, const char* srcName, const struct stat& st, int dstParent,
                  const char* dstName) {
    return TTreeCopy().Run(srcParent, srcName, st, dstParent, dstName);
}

bool CopyEntryAt(int srcParent, const char* srcName, int dstParent, const char* dstName) {
    struct stat st {};
    if (::fstatat(srcParent, srcName, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return false;
    }
    if (S_ISDIR(st.st_mode)) {
        return CopyFolderAt(srcParent, srcName, st, dstParent, dstName);
    }
    if (S_ISLNK(st.st_mode)) {
        return CopyLinkAt(srcParent, srcName, st, dstParent, dstName);
    }
    if (!S_ISREG(st.st_mode)) {
        return false;
    }
    // What was opened is looked at again: something else may have taken the
    // file's place since.
    const TUniqueFd in(OpenRegularAt(srcParent, srcName));
    TCloneProbe clone;
    return in.Valid() && CopyOwnFileAt(in.Get(), dstParent, dstName, false, clone) == 0;
}

bool MoveEntryAt(int srcParent, const char* srcName, int dstParent, const char* dstName) {
    if (Fs().RenameAt(srcParent, srcName, dstParent, dstName, 0) == 0) {
        return true;
    }
    const int err = errno;
    if (err == EXDEV) {
        return CopyEntryAt(srcParent, srcName, dstParent, dstName) &&
               DeleteEntryAt(srcParent, srcName);
    }
    if (err != EEXIST && err != ENOTEMPTY) {
        return false;
    }
    // A directory onto a non-empty directory: merge.
    const TUniqueFd src = OpenFolderAt(srcParent, srcName, false);
    const TUniqueFd dst = OpenFolderAt(dstParent, dstName, true);
    if (!src.Valid() || !dst.Valid()) {
        return false;
    }
    std::vector<std::string> names;
    bool ok = ListNames(src.Get(), names);
    for (const std::string& name : names) {
        ok = MoveEntryAt(src.Get(), name.c_str(), dst.Get(), name.c_str()) && ok;
    }
    return ok && Fs().UnlinkAt(srcParent, srcName, AT_REMOVEDIR) == 0;
}

}  // namespace km
