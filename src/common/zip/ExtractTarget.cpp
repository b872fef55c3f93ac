/*
 * Turns stored entry names into paths below an extraction directory, then opens folders and
 * creates files there through descriptors only. SafeEntryPath normalizes separators and refuses
 * absolute, drive-prefixed, ".." and control-byte names. Folder walks the components from the held
 * root descriptor, keeping the descriptors of the previous call's folders for the prefix both
 * paths share. CreateFile makes a file in a folder descriptor that Folder returned. Open must come
 * first: it clears that kept chain and holds its own copy of the root.
 */
#include "common/zip/ExtractTarget.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/files/FileSystem.h"
#include "common/files/PathWalk.h"
#include "common/files/SafeName.h"

namespace km {
namespace {

// Empty components are dropped, so "a//b/" gives {"a", "b"}. The views point into path, which must
// outlive them. Looping while start <= size takes the last component after the final slash, and
// start then passes the end.
std::vector<std::string_view> SplitComponents(std::string_view path) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) {
            end = path.size();
        }
        if (end > start) {
            parts.push_back(path.substr(start, end - start));
        }
        start = end + 1;
    }
    return parts;
}

// The first count components of parts, joined by "/".
std::string JoinParts(const std::vector<std::string_view>& parts, std::size_t count) {
    std::string joined;
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) {
            joined += '/';
        }
        joined += parts[i];
    }
    return joined;
}

bool IsDriveLetter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

}  // namespace

std::optional<std::string> SafeEntryPath(std::string_view name) {
    if (HasControlByte(name)) {
        return std::nullopt;
    }
    std::string path(name);
    for (char& c : path) {
        if (c == '\\') {
            c = '/';
        }
    }
    // This runs after "\" became "/", so "\x" is refused as absolute, and so is "C:x".
    if (path.starts_with('/') || (path.size() >= 2 && IsDriveLetter(path[0]) && path[1] == ':')) {
        return std::nullopt;
    }
    std::string result;
    // "a/./b" gives "a/b", and "" or "./" gives "", the target itself.
    for (const std::string_view part : SplitComponents(path)) {
        if (part == "..") {
            return std::nullopt;
        }
        if (part == ".") {
            continue;
        }
        if (!result.empty()) {
            result += '/';
        }
        result += part;
    }
    return result;
}

int TExtractTarget::Open(int dirFd) {
    // The kept chain is cleared so that descriptors from an earlier target are never reused for
    // matching names.
    fNames.clear();
    fFolders.clear();
    // F_DUPFD_CLOEXEC makes a second close-on-exec descriptor, so fRoot does not depend on dirFd
    // staying open.
    fRoot.Reset(::fcntl(dirFd, F_DUPFD_CLOEXEC, 0));
    return fRoot.Valid() ? 0 : errno;
}

int TExtractTarget::Folder(const std::string& relPath, std::vector<std::string>* made) {
    const std::vector<std::string_view> parts = SplitComponents(relPath);
    std::size_t keep = 0;
    // The common prefix with the previous call is kept: after "a/b/c", the path "a/b/d" keeps 2
    // and opens only "d".
    while (keep < parts.size() && keep < fNames.size() && parts[keep] == fNames[keep]) {
        ++keep;
    }
    // Deeper folders of the previous call are closed here, which makes the descriptor that call
    // returned invalid.
    fNames.resize(keep);
    fFolders.resize(keep);
    for (std::size_t i = keep; i < parts.size(); ++i) {
        if (!IsSafeName(parts[i])) {
            errno = EINVAL;
            return -1;
        }
        const int parent = fFolders.empty() ? fRoot.Get() : fFolders.back().Get();
        const std::string name(parts[i]);
        TWalkResult walk = WalkBeneath(parent, name, kWalkFolder | kWalkMakeFolders, 0777);
        if (!walk.Ok()) {
            errno = walk.Error;
            return -1;
        }
        // The path up to this component, e.g. "a/b" when i is 1.
        if (made != nullptr && !walk.Made.empty()) {
            made->push_back(JoinParts(parts, i + 1));
        }
        fNames.push_back(name);
        fFolders.push_back(std::move(walk.Fd));
    }
    // An empty relPath yields the root descriptor.
    return fFolders.empty() ? fRoot.Get() : fFolders.back().Get();
}

int TExtractTarget::CreateFile(int folder, const std::string& name, mode_t mode) {
    if (!IsSafeName(name)) {
        errno = EINVAL;
        return -1;
    }
    constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    int fd = Fs().OpenAt(folder, name.c_str(), kFlags, mode);
    // On EEXIST the entry is unlinked and the open is retried once. With flag 0, UnlinkAt fails on
    // a directory, so a directory of that name gives -1.
    if (fd < 0 && errno == EEXIST) {
        if (Fs().UnlinkAt(folder, name.c_str(), 0) != 0) {
            return -1;
        }
        fd = Fs().OpenAt(folder, name.c_str(), kFlags, mode);
    }
    return fd;
}

}  // namespace km
