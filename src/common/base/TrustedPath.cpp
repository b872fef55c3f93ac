#include "common/base/TrustedPath.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <set>
#include <vector>

#include "common/base/KmDebug.h"
#include "common/base/SystemAccount.h"

namespace km {
namespace {

// No sane path needs more (the kernel's own limit).
constexpr int kMaxLinks = 40;

bool Fails(std::string* why, const std::string& text) {
    if (why != nullptr) {
        *why = text;
    }
    return false;
}

std::deque<std::string> Components(const std::string& path) {
    std::deque<std::string> parts;
    size_t start = 0;
    while (start <= path.size()) {
        const size_t slash = path.find('/', start);
        const size_t end = slash == std::string::npos ? path.size() : slash;
        if (end > start) {
            parts.push_back(path.substr(start, end - start));
        }
        if (slash == std::string::npos) {
            break;
        }
        start = slash + 1;
    }
    return parts;
}

std::string Join(const std::string& folder, const std::string& name) {
    return folder == "/" ? "/" + name : folder + "/" + name;
}

std::string ParentOf(const std::string& folder) {
    const size_t slash = folder.find_last_of('/');
    return slash == 0 || slash == std::string::npos ? "/" : folder.substr(0, slash);
}

bool OursOrRoots(const struct stat& st) {
    return st.st_uid == 0 || st.st_uid == ::geteuid();
}

}  // namespace

std::optional<std::string> ResolveTrustedPath(const std::string& path, bool parentOnly,
                                              std::string* why) {
    if (path.empty() || path.front() != '/') {
        Fails(why, "it is not an absolute path");
        return std::nullopt;
    }
    // Every folder walked through, in order; the last one is what is used
    // (or the one the missing rest would be made in).
    std::vector<std::pair<std::string, struct stat>> folders;
    struct stat root {};
    if (::lstat("/", &root) != 0) {
        Fails(why, "/ cannot be examined");
        return std::nullopt;
    }
    folders.emplace_back("/", root);
    std::string resolved = "/";
    std::deque<std::string> rest = Components(path);
    bool whole = true;
    int links = 0;
    while (!rest.empty()) {
        const std::string name = rest.front();
        rest.pop_front();
        if (name == ".") {
            continue;
        }
        if (name == "..") {
            resolved = ParentOf(resolved);
            continue;
        }
        const std::string next = Join(resolved, name);
        struct stat st {};
        if (::lstat(next.c_str(), &st) != 0) {
            if (errno != ENOENT) {
                Fails(why, next + " cannot be examined");
                return std::nullopt;
            }
            whole = false;
            rest.push_front(name);
            break;
        }
        if (!OursOrRoots(st)) {
            Fails(why, next + " belongs to another account");
            return std::nullopt;
        }
        if (S_ISLNK(st.st_mode)) {
            // The link itself is checked (its owner; its folder was checked
            // on the way), then its target is walked in its place.
            if (++links > kMaxLinks) {
                Fails(why, path + " has too many links");
                return std::nullopt;
            }
            std::vector<char> target(PATH_MAX + 1);
            const ssize_t n = ::readlink(next.c_str(), target.data(), PATH_MAX);
            if (n <= 0) {
                Fails(why, next + " cannot be read");
                return std::nullopt;
            }
            const std::string to(target.data(), static_cast<size_t>(n));
            std::deque<std::string> parts = Components(to);
            rest.insert(rest.begin(), parts.begin(), parts.end());
            if (to.front() == '/') {
                resolved.assign(1, '/');  // (assigning "/" trips a false -Wrestrict)
            }
            continue;
        }
        if (!rest.empty() && !S_ISDIR(st.st_mode)) {
            Fails(why, next + " is not a folder");
            return std::nullopt;
        }
        resolved = next;
        folders.emplace_back(next, st);
    }
    // A folder that others may write could have been changed under us;
    // below a sticky one nobody can rename or remove what is not theirs.
    // Where the rest of the path is still to be made, anybody could make it
    // first: then the last folder may not be writable by others at all.
    // Every folder walked through counts, also one a ".." left again.
    for (size_t i = 0; i < folders.size(); ++i) {
        const auto& [name, st] = folders[i];
        const bool last = name == resolved;
        const bool stickyParent = (st.st_mode & S_ISVTX) != 0 && (!last || (parentOnly && whole));
        if ((st.st_mode & 0022) != 0 && !stickyParent) {
            Fails(why, name + " may be written by other accounts");
            return std::nullopt;
        }
    }
    for (const std::string& name : rest) {
        resolved = Join(resolved, name);
    }
    return resolved;
}

bool IsTrustedPath(const std::string& path, bool parentOnly, std::string* why) {
    return ResolveTrustedPath(path, parentOnly, why).has_value();
}

std::optional<std::string> TrustedEnvPath(const char* name, bool parentOnly) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == 0) {
        return std::nullopt;
    }
    std::string why;
    if (std::optional<std::string> resolved = ResolveTrustedPath(value, parentOnly, &why)) {
        return resolved;
    }
    static std::mutex mutex;
    static std::set<std::string> reported;
    const std::lock_guard lock(mutex);
    if (reported.insert(std::string(name) + "=" + value).second) {
        DebugWarning(std::string(name) + "=" + value + " is not used: " + why, "TrustedEnvPath");
    }
    return std::nullopt;
}

std::string PasswordHomeDir() {
    const std::optional<TAccount> account = AccountWithUid(::geteuid());
    return account && !account->Home.empty() ? account->Home : "/";
}

}  // namespace km
