#pragma once

// Deleting what an update replaced off the update's critical path.
//
// What a run replaces (a folder swapped out, a copy's backup, an installed
// package archive) is renamed into a trash folder on the same file system
// instead of being deleted at once: a rename costs the same whatever the
// tree holds, while deleting thousands of files (each a discard on a file
// system mounted with online discard) takes seconds. The trash is emptied
// once the run has reported: on a thread of its own at the lowest CPU and
// the idle I/O priority, or, should the process end first, by the next run.
//
// Trash folders are working folders (WorkDir.h) named kTrashPrefix and five
// digits, made in a folder the caller names on the entry's file system (its
// own folder by default): held and locked while this process may still
// delete them, so that the next run deletes only those that a process which
// ended left (RemoveStaleTrash). Nothing in a trash is used again or
// followed, and what it holds counts as taken on the disk until it is gone:
// where room is needed, the trash is emptied at once (EmptyTrash).
//
// A run's steps reach the trash of their thread (TTrashScope), as they reach
// its file system: without one, what they discard is deleted at once.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/files/Dir.h"
#include "common/files/WorkDir.h"
#include "common/files/WorkerThreads.h"

namespace km {

inline constexpr const char* kTrashPrefix = "~kt";

class TTrash {
  public:
    TTrash() = default;
    // Waits for an emptying in the background, then deletes what is left.
    ~TTrash();
    TTrash(const TTrash&) = delete;
    TTrash& operator=(const TTrash&) = delete;

    // Moves parent/name into this trash's folder in home (a folder on the
    // entry's file system), made on first use. Where it cannot be moved
    // there, it is deleted at once. True when parent/name is gone.
    bool Take(const TDir& parent, const std::string& name, const TDir& home);

    // Takes a whole working folder (held, as it is) into the trash.
    void Adopt(TWorkDir&& folder);

    // Deletes everything taken, now, on the calling thread. Whether there
    // was anything.
    bool Empty();

    // The same on a thread of its own at the lowest priorities; returns at
    // once. The calling thread's file system must outlive the emptying.
    void EmptyInBackground();

    // Waits until the emptying in the background has ended. When stop
    // (asked every 50 ms) says so, the emptying ends at its next entry, and
    // what is left stays for the next run. Whether everything was deleted.
    bool Wait(const std::function<bool()>& stop = {});

  private:
    struct TFolder {
        TWorkDir Dir;
        // Which folder it was made in (device and inode); 0 for an adopted
        // folder.
        uint64_t HomeDevice = 0;
        uint64_t HomeInode = 0;
        uint64_t Taken = 0;
    };

    TFolder* FolderIn(const TDir& home);
    // Deletes folders unless stopped; what is left when stopped stays.
    static void Delete(std::vector<TFolder>& folders, const std::function<bool()>& stop);

    std::vector<TFolder> fFolders;
    // The emptying in the background: what it deletes, and its thread.
    std::vector<TFolder> fEmptying;
    std::atomic<bool> fStop{false};
    std::mutex fMutex;
    std::condition_variable fEnded;
    bool fDone = true;
    std::optional<TWorkerThreads> fThread;
};

// Installs trash as the calling thread's until the scope ends; scopes nest.
class TTrashScope {
  public:
    explicit TTrashScope(TTrash& trash);
    ~TTrashScope();
    TTrashScope(const TTrashScope&) = delete;
    TTrashScope& operator=(const TTrashScope&) = delete;

  private:
    TTrash* fPrevious;
};

// The calling thread's trash; null when none is installed.
TTrash* CurrentTrash();

// What replaces a deletion in an update's steps: parent/name goes into the
// calling thread's trash (its folder made in home, a folder on parent's file
// system), or is deleted at once where the thread has none. True when
// parent/name is gone.
bool DiscardEntryAt(const TDir& parent, const std::string& name, const TDir& home);
bool DiscardEntryAt(const TDir& parent, const std::string& name);

// The same for a whole working folder.
void DiscardWorkDir(TWorkDir&& folder);

// Empties the calling thread's trash now, where room is needed; whether
// anything was in it.
bool EmptyTrash();

// Deletes the trash folders in folder that no live process holds: what a
// process that ended before its trash was emptied left.
void RemoveStaleTrash(const TDir& folder);

}  // namespace km
