#include "quorbel/integrity/FolderDigest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "common/crypto/Crypto.h"
#include "common/files/DirTree.h"
#include "common/files/UniqueFd.h"

namespace qb {
namespace {

std::string Time(const timespec& time) {
    return std::to_string(time.tv_sec) + "." + std::to_string(time.tv_nsec);
}

// One manifest line of the entry at path (relative to the digest's top);
// dirFd and name reach it, for a link's text.
std::string Line(const std::string& path, const struct stat& st, int dirFd,
                 const std::string& name) {
    const std::string common =
        path + "\t" + std::to_string(st.st_mode & 07777) + "\t" + std::to_string(st.st_uid);
    if (S_ISDIR(st.st_mode)) {
        return "d\t" + common;
    }
    if (S_ISREG(st.st_mode)) {
        return "f\t" + common + "\t" + std::to_string(st.st_size) + "\t" + Time(st.st_mtim);
    }
    if (S_ISLNK(st.st_mode)) {
        char target[4096];
        const ssize_t n = ::readlinkat(dirFd, name.c_str(), target, sizeof target);
        return "l\t" + common + "\t" + std::string(target, n > 0 ? static_cast<size_t>(n) : 0);
    }
    return "o\t" + common + "\t" + std::to_string(st.st_mode & S_IFMT);
}

// Adds the lines of everything in the folder open as dirFd (at prefix) to
// lines; false when some of it cannot be read.
bool Walk(int dirFd, const std::string& prefix, int depth, std::vector<std::string>& lines) {
    if (depth > kMaxDigestDepth) {
        return false;
    }
    std::vector<std::string> names;
    if (!km::ListNames(dirFd, names)) {
        return false;
    }
    for (const std::string& name : names) {
        struct stat st {};
        if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            return false;
        }
        const std::string path = prefix + name;
        lines.push_back(Line(path, st, dirFd, name));
        if (S_ISDIR(st.st_mode)) {
            const km::TUniqueFd sub(
                ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!sub.Valid() || !Walk(sub.Get(), path + "/", depth + 1, lines)) {
                return false;
            }
        }
    }
    return true;
}

std::string DigestOfLines(std::vector<std::string>& lines) {
    std::sort(lines.begin(), lines.end());
    km::TSha256 sha;
    for (const std::string& line : lines) {
        sha.Update(line.data(), line.size());
        sha.Update("\n", 1);
    }
    return sha.FinalHex();
}

}  // namespace

std::optional<std::string> EntryDigest(const km::TDir& parent, const std::string& name) {
    struct stat st {};
    if (parent.StatAt(name, st) != 0) {
        return std::string();
    }
    // The entry itself by what it is: a rename of it changes its change time.
    std::vector<std::string> lines;
    if (S_ISDIR(st.st_mode)) {
        const km::TDir held = parent.Sub(name);
        if (!held.Valid() || !Walk(held.Fd(), "", 1, lines)) {
            return std::nullopt;
        }
        lines.push_back("top\td");
    } else {
        // A plain file (a marker that nothing stood here) or a link, by
        // what it is and whose.
        lines.push_back("top\t" + std::to_string(st.st_mode) + "\t" + std::to_string(st.st_uid) +
                        "\t" + std::to_string(st.st_size));
    }
    return DigestOfLines(lines);
}

std::optional<std::string> EntriesDigest(const km::TDir& dir,
                                         const std::vector<std::string>& names) {
    std::vector<std::string> lines;
    for (const std::string& name : names) {
        const std::optional<std::string> digest = EntryDigest(dir, name);
        if (!digest) {
            return std::nullopt;
        }
        lines.push_back(name + "\t" + (digest->empty() ? "missing" : *digest));
    }
    return DigestOfLines(lines);
}

std::string PathsDigest(const km::TDir& root, const std::vector<std::string>& relPaths) {
    std::vector<std::string> lines;
    for (const std::string& path : relPaths) {
        const size_t slash = path.rfind('/');
        const km::TDir parent =
            slash == std::string::npos ? root.Dup() : root.Sub(path.substr(0, slash));
        struct stat st {};
        const std::string leaf = slash == std::string::npos ? path : path.substr(slash + 1);
        lines.push_back(parent.Valid() && parent.StatAt(leaf, st) == 0
                            ? Line(path, st, parent.Fd(), leaf)
                            : "missing\t" + path);
    }
    return DigestOfLines(lines);
}

}  // namespace qb
