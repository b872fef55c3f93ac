/*
 * Routes what an update discards either into a trash of working folders or to immediate deletion,
 * chosen per thread by the pointer that TTrashScope installs. Each trash keeps one folder per
 * home, found by the home's device and inode, and names what it takes by a running counter.
 * Emptying either deletes on the caller's thread or moves the folder list to fEmptying for one
 * low-priority worker thread. fDone under fMutex, with fEnded, tells Wait when that thread is
 * done, and the atomic fStop asks it to end early. Both EmptyInBackground and the destructor wait
 * first, so fEmptying is never touched by two runs at once.
 */
#include "common/files/Trash.h"

#include <linux/ioprio.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <utility>

#include "common/base/KmException.h"
#include "common/files/DirTree.h"
#include "common/files/FileSystem.h"

namespace km {
namespace {

// Per thread, so a step sees only the trash its own thread installed; null means discards are
// deleted at once.
thread_local TTrash* tCurrent = nullptr;

// The emptying thread yields to everything else: the lowest CPU priority
// (a per-thread value on Linux) and the idle I/O class. Where either cannot
// be set it deletes all the same, only sooner.
void LowerThisThreadsPriority() {
    // 19 is the lowest nice value; given a thread id, it lowers only this thread.
    static_cast<void>(::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 19));
    static_cast<void>(
        ::syscall(SYS_ioprio_set, IOPRIO_WHO_PROCESS, 0, IOPRIO_PRIO_VALUE(IOPRIO_CLASS_IDLE, 0)));
}

}  // namespace

TTrash::~TTrash() {
    // The background thread must be done with fEmptying before the folders still in fFolders are
    // deleted here without a stop.
    Wait();
    Delete(fFolders, {});
}

TTrash::TFolder* TTrash::FolderIn(const TDir& home) {
    struct stat st {};
    if (!home.Valid() || home.Stat(st) != 0) {
        return nullptr;
    }
    for (TFolder& folder : fFolders) {
        // Matching by device and inode gives one trash folder per home, however many TDir handles
        // reach that home.
        if (folder.HomeDevice == st.st_dev && folder.HomeInode == st.st_ino) {
            return &folder;
        }
    }
    try {
        fFolders.push_back({TWorkDir(home, kTrashPrefix), st.st_dev, st.st_ino, 0});
    } catch (const Exception&) {
        return nullptr;  // no trash here: the caller deletes at once
    }
    return &fFolders.back();
}

bool TTrash::Take(const TDir& parent, const std::string& name, const TDir& home) {
    if (TFolder* folder = FolderIn(home); folder != nullptr) {
        // The counter advances even when the rename fails, so names are never reused: the third
        // entry taken is named "2".
        const std::string entry = std::to_string(folder->Taken++);
        // With flags 0 a rename to another file system fails, and the entry is then deleted in
        // place.
        if (Fs().RenameAt(parent.Fd(), name.c_str(), folder->Dir.Dir().Fd(), entry.c_str(), 0) ==
            0) {
            return true;
        }
    }
    return DeleteEntryAt(parent.Fd(), name.c_str());
}

void TTrash::Adopt(TWorkDir&& folder) {
    if (folder.Valid()) {
        fFolders.push_back({std::move(folder), 0, 0, 0});
    }
}

void TTrash::Delete(std::vector<TFolder>& folders, const std::function<bool()>& stop) {
    for (TFolder& folder : folders) {
        // A folder is kept only when its deletion was cut short by a stop that was asked for.
        if (!DeleteContent(folder.Dir.Dir(), stop) && stop && stop()) {
            folder.Dir.Keep();  // the next run deletes it
        }
    }
    folders.clear();  // each working folder goes with its object
}

bool TTrash::Empty() {
    const bool any = !fFolders.empty();
    Delete(fFolders, {});
    return any;
}

void TTrash::EmptyInBackground() {
    Wait();
    if (fFolders.empty()) {
        return;
    }
    // Entries taken while the emptying runs go into a fresh fFolders; clear leaves the moved-from
    // vector in a known empty state.
    fEmptying = std::move(fFolders);
    fFolders.clear();
    fStop = false;
    {
        const std::lock_guard lock(fMutex);
        fDone = false;
    }
    fThread.emplace(1, [this] {
        LowerThisThreadsPriority();
        Delete(fEmptying, [this] { return fStop.load(); });
        const std::lock_guard lock(fMutex);
        fDone = true;
        fEnded.notify_all();
    });
    // When no thread started, everything is deleted here, and fDone is set so that Wait returns.
    if (fThread->Started() == 0) {
        fThread.reset();
        Delete(fEmptying, {});
        const std::lock_guard lock(fMutex);
        fDone = true;
    }
}

bool TTrash::Wait(const std::function<bool()>& stop) {
    std::unique_lock lock(fMutex);
    while (!fDone) {
        if (!fStop && stop && stop()) {
            fStop = true;  // the emptying ends at its next entry
        }
        // A timed wait lets stop be asked again every 50 ms even when nothing notifies.
        fEnded.wait_for(lock, std::chrono::milliseconds(50));
    }
    lock.unlock();
    // fDone is set before the thread exits, so it is still joined here.
    if (fThread) {
        fThread->Join();
        fThread.reset();
    }
    return !fStop;
}

TTrashScope::TTrashScope(TTrash& trash) : fPrevious(tCurrent) {
    tCurrent = &trash;
}

TTrashScope::~TTrashScope() {
    tCurrent = fPrevious;
}

TTrash* CurrentTrash() {
    return tCurrent;
}

bool DiscardEntryAt(const TDir& parent, const std::string& name, const TDir& home) {
    return tCurrent != nullptr ? tCurrent->Take(parent, name, home)
                               : DeleteEntryAt(parent.Fd(), name.c_str());
}

bool DiscardEntryAt(const TDir& parent, const std::string& name) {
    return DiscardEntryAt(parent, name, parent);
}

void DiscardWorkDir(TWorkDir&& folder) {
    if (tCurrent != nullptr) {
        tCurrent->Adopt(std::move(folder));
    } else {
        // Without a trash the folder goes at once, as its object ends at this block's end.
        const TWorkDir gone(std::move(folder));
    }
}

bool EmptyTrash() {
    return tCurrent != nullptr && tCurrent->Empty();
}

void RemoveStaleTrash(const TDir& folder) {
    // An age of zero makes every unheld trash folder stale at once.
    RemoveStaleWorkDirs(folder, kTrashPrefix, std::chrono::seconds(0));
}

}  // namespace km
