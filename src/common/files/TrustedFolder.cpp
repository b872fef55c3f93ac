#include "common/files/TrustedFolder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "common/base/SysError.h"
#include "common/base/TrustedPath.h"
#include "common/files/FileSystem.h"

namespace km {
namespace {

constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// path resolved as ResolveTrustedPath resolves it; with create, the part
// that exists is resolved as the parent of what is made below it (a sticky
// folder such as /tmp may be that parent: what is made there is checked on
// its own handle as the walk goes on).
std::optional<std::string> Resolve(const std::string& path, bool create, std::string& why) {
    if (!create || path.empty() || path.front() != '/') {
        return ResolveTrustedPath(path, false, &why);
    }
    std::string existing = path;
    while (existing.size() > 1 && existing.back() == '/') {
        existing.pop_back();
    }
    std::string rest;
    struct stat st {};
    while (existing.size() > 1 && ::lstat(existing.c_str(), &st) != 0 && errno == ENOENT) {
        const size_t slash = existing.rfind('/');
        rest = existing.substr(slash) + rest;
        existing = slash == 0 ? "/" : existing.substr(0, slash);
    }
    std::optional<std::string> resolved = ResolveTrustedPath(existing, !rest.empty(), &why);
    if (resolved) {
        *resolved = *resolved == "/" && !rest.empty() ? rest : *resolved + rest;
    }
    return resolved;
}

}  // namespace

TDir OpenTrustedFolder(const std::string& path, bool create, std::string& why) {
    const std::optional<std::string> resolved = Resolve(path, create, why);
    if (!resolved) {
        return {};
    }
    TDir at(TUniqueFd(::open("/", kFlags)), "/");
    std::string walked = "/";
    size_t start = 1;
    while (at.Valid()) {
        struct stat st {};
        if (at.Stat(st) != 0 || (st.st_uid != 0 && st.st_uid != ::geteuid())) {
            why = walked + " belongs to another account";
            return {};
        }
        const bool last = start >= resolved->size();
        if ((st.st_mode & 0022) != 0 && (last || (st.st_mode & S_ISVTX) == 0)) {
            why = walked + " may be written by other accounts";
            return {};
        }
        if (last) {
            return at;
        }
        size_t end = resolved->find('/', start);
        end = end == std::string::npos ? resolved->size() : end;
        const std::string name = resolved->substr(start, end - start);
        start = end + 1;
        TUniqueFd next(::openat(at.Fd(), name.c_str(), kFlags));
        if (!next.Valid() && errno == ENOENT && create) {
            if (Fs().MkdirAt(at.Fd(), name.c_str(), 0755) != 0 && errno != EEXIST) {
                why = SysErrorMessage(errno) + ": " + at.PathOf(name);
                return {};
            }
            next.Reset(::openat(at.Fd(), name.c_str(), kFlags));
        }
        if (!next.Valid()) {
            why = SysErrorMessage(errno) + ": " + at.PathOf(name);
            return {};
        }
        walked = at.PathOf(name);
        at = TDir(std::move(next), walked);
    }
    why = SysErrorMessage(errno) + ": /";
    return {};
}

}  // namespace km
