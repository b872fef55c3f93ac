/*
 * Lists and deletes directory entries through descriptors, and splits paths. ReadEntries is the
 * shared walker behind ListNames and ListEntries. DeleteEntryAt uses ListNames to empty a folder
 * before removing it, recursing into each child.
 */
#include "common/files/DirTree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/files/FileSystem.h"
#include "common/files/UniqueFd.h"

namespace km {
namespace {

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};
using TDirPtr = std::unique_ptr<DIR, DirCloser>;

// Calls take(entry) for each entry of the directory open as dirFd but "."
// and "..", from its start.
template <class Take>
bool ReadEntries(int dirFd, Take take) {
    // fdopendir takes over the descriptor it is given and closedir closes it, so a duplicate is
    // used and the caller's dirFd stays open. If fdopendir fails, the duplicate is closed by hand.
    const int dup = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
    if (dup < 0) {
        return false;
    }
    TDirPtr dir(::fdopendir(dup));
    if (!dir) {
        ::close(dup);
        return false;
    }
    // The duplicate shares the descriptor's position with every earlier
    // listing of it.
    ::rewinddir(dir.get());
    // readdir returns null both at the end and on error, so errno is cleared before each call to
    // tell the two apart.
    errno = 0;
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") {
            take(*entry);
        }
        errno = 0;
    }
    return errno == 0;
}

}  // namespace

TUniqueFd OpenFolderAt(int parent, const char* name, bool followLink) {
    return TUniqueFd(
        ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | (followLink ? 0 : O_NOFOLLOW)));
}

bool ListNames(int dirFd, std::vector<std::string>& names,
               const std::function<bool(const char*)>& accept) {
    return ReadEntries(dirFd, [&](const dirent& entry) {
        if (!accept || accept(entry.d_name)) {
            names.emplace_back(entry.d_name);
        }
    });
}

bool ListEntries(int dirFd, std::vector<TListedEntry>& entries) {
    return ReadEntries(dirFd, [&](const dirent& entry) {
        // An entry counts as a regular file only when d_type says so; a file system that reports
        // DT_UNKNOWN gives false.
        entries.push_back({entry.d_name, entry.d_type == DT_REG});
    });
}

bool DeleteEntryAt(int parent, const char* name, const std::function<bool()>& stop) {
    if (Fs().UnlinkAt(parent, name, 0) == 0) {
        return true;
    }
    if (errno != EISDIR) {
        return false;
    }
    // A directory we may not read, write or search is made accessible
    // first; it must be reached without reading it, and without a link.
    const TUniqueFd handle(::openat(parent, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!handle.Valid() || ::fstat(handle.Get(), &st) != 0) {
        return false;
    }
    // The /proc path lets chmod act on the very folder the O_PATH handle reached, not on whatever
    // the name points to by then.
    const std::string reached = "/proc/self/fd/" + std::to_string(handle.Get());
    // Owner read, write and search are added to the other bits, so mode 0500 becomes 0700.
    if ((st.st_mode & 0700) != 0700) {
        ::chmod(reached.c_str(), (st.st_mode & 07777) | 0700);
    }
    const TUniqueFd dir(::open(reached.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.Valid()) {
        return false;
    }
    std::vector<std::string> names;
    // All names are read before any is deleted. A failing child does not stop the rest, since the
    // call comes before && ok, but the folder itself is removed only if every child went. stop
    // ends the work early with false.
    bool ok = ListNames(dir.Get(), names);
    for (const std::string& child : names) {
        if (stop && stop()) {
            return false;
        }
        ok = DeleteEntryAt(dir.Get(), child.c_str(), stop) && ok;
    }
    return ok && Fs().UnlinkAt(parent, name, AT_REMOVEDIR) == 0;
}

TPathSplit SplitPath(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return {".", path};
    }
    // "a/b" splits into "a" and "b", "/x" into "/" and "x", and "name" into "." and "name".
    return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

}  // namespace km
