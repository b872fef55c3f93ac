#include "common/files/PathUtil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <string_view>
#include <vector>

#include "common/base/KmDebug.h"
#include "common/base/KmException.h"
#include "common/base/SysError.h"
#include "common/files/Dir.h"
#include "common/files/DirTree.h"
#include "common/files/FileSystem.h"
#include "common/files/Ownership.h"
#include "common/files/TrustedPath.h"

namespace km {
namespace {

// The process-wide generator behind the working-directory names.
int DrawSharedDigit() {
    static std::mutex mutex;
    static std::mt19937 engine(static_cast<std::mt19937::result_type>(
        std::chrono::high_resolution_clock::now().time_since_epoch().count()));
    std::uniform_int_distribution<int> digit(0, 8);
    const std::lock_guard lock(mutex);
    return digit(engine);
}

// The first count code points of a UTF-8 text (bytes that are not UTF-8 count
// as one character each).
std::string FirstCharacters(const std::string& text, std::size_t count) {
    std::size_t pos = 0;
    for (std::size_t n = 0; n < count && pos < text.size(); ++n) {
        ++pos;
        while (pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) {
            ++pos;
        }
    }
    return text.substr(0, pos);
}

}  // namespace

std::string GetTempBaseDir() {
    // A TMPDIR that another account could change is not used: the private
    // folder below it would be theirs to swap.
    std::string dir = TrustedEnvPath("TMPDIR", true).value_or("/tmp");
    while (dir.size() > 1 && dir.back() == '/') {
        dir.pop_back();
    }
    return dir;
}

std::string CreateTempWorkDir(const std::string& prefix, const std::string& baseDir) {
    return CreateTempWorkDir(prefix, baseDir, DrawSharedDigit);
}

namespace {

std::string PrivateTempDirName() {
    const std::string base = GetTempBaseDir();
    return base + (base == "/" ? "" : "/") + "kelmirath-" + std::to_string(::geteuid());
}

// Whether the folder st is this user's, open to nobody else.
bool IsPrivateFolder(const struct stat& st) {
    return S_ISDIR(st.st_mode) && HasOwnership(st, TOwnership::Private);
}

// The usual folder held and checked, or invalid with why set. Another
// account may have made the name first, as a link or a folder of its own:
// such a folder is never used.
TDir OpenUsualPrivateTempDir(const std::string& dir, std::string& why) {
    if (Fs().MkdirAt(AT_FDCWD, dir.c_str(), 0700) != 0 && errno != EEXIST) {
        throw Exception("Cannot create the private temporary folder " + dir + ": " +
                        SysErrorMessage(errno));
    }
    TDir held = TDir::Open(dir, true);
    struct stat st {};
    if (!held.Valid() || held.Stat(st) != 0) {
        why = SysErrorMessage(errno);
        return {};
    }
    if (!IsPrivateFolder(st)) {
        why = "it is not a folder of this user that only this user may enter";
        return {};
    }
    return held;
}

// Where the usual name is taken, a folder of a fresh name beside it, made
// once per process: nobody can take the run's private folder away.
std::mutex gFallbackMutex;
std::string gFallbackFor;  // the usual name it stands in for
std::string gFallback;

// A private folder of this user found at path: a real folder, opened
// without following a link and checked on its handle; invalid otherwise.
TDir HoldPrivateFolder(const std::string& path) {
    TDir held = TDir::Open(path, true);
    struct stat st {};
    return held.Valid() && held.Stat(st) == 0 && IsPrivateFolder(st) ? std::move(held) : TDir();
}

// One that an earlier run made in place of the usual one, so that working
// folders, partial downloads and the clean-up of killed runs carry on from
// run to run; invalid when there is none.
TDir FindEarlierFallback(const std::string& usual) {
    const size_t slash = usual.rfind('/');
    const std::string base = slash == 0 ? "/" : usual.substr(0, slash);
    const std::string stem = usual.substr(slash + 1) + "-";
    const TDir parent = TDir::Open(base);
    std::vector<std::string> names;
    if (!parent.Valid() || !ListNames(parent.Fd(), names, [&stem](const char* name) {
            return std::string_view(name).starts_with(stem) && std::strlen(name) == stem.size() + 6;
        })) {
        return {};
    }
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        if (TDir held = HoldPrivateFolder(usual + name.substr(stem.size() - 1)); held.Valid()) {
            return held;
        }
    }
    return {};
}

TDir OpenFallbackPrivateTempDir(const std::string& usual, const std::string& why) {
    const std::lock_guard lock(gFallbackMutex);
    if (gFallbackFor == usual) {
        if (TDir held = HoldPrivateFolder(gFallback); held.Valid()) {
            return held;
        }
    }
    TDir held = FindEarlierFallback(usual);
    if (!held.Valid()) {
        std::string name = usual + "-XXXXXX";
        if (::mkdtemp(name.data()) == nullptr) {
            throw Exception("The private temporary folder " + usual + " cannot be used (" + why +
                            "), and no other can be made: " + SysErrorMessage(errno));
        }
        held = HoldPrivateFolder(name);
        if (!held.Valid()) {
            throw Exception("Cannot use the private temporary folder " + name + ": " +
                            SysErrorMessage(errno));
        }
    }
    const std::string path = held.Path().substr(0, held.Path().size() - 1);
    DebugWarning("the private temporary folder " + usual + " is not used (" + why + "); " + path +
                     " is used instead",
                 "OpenPrivateTempDir");
    gFallbackFor = usual;
    gFallback = path;
    return held;
}

}  // namespace

std::string GetPrivateTempDir() {
    return OpenPrivateTempDir().Path();
}

TDir OpenPrivateTempDir() {
    const std::string dir = PrivateTempDirName();
    std::string why;
    TDir held = OpenUsualPrivateTempDir(dir, why);
    return held.Valid() ? std::move(held) : OpenFallbackPrivateTempDir(dir, why);
}

std::string WorkDirName(const std::string& prefix, const std::function<int()>& drawDigit) {
    std::string name = FirstCharacters(prefix, 3);
    for (int i = 0; i < 5; ++i) {
        name += static_cast<char>('0' + (drawDigit ? drawDigit() : DrawSharedDigit()));
    }
    return name;
}

std::string CreateTempWorkDir(const std::string& prefix, const std::string& baseDir,
                              const std::function<int()>& drawDigit) {
    const std::string base = AddPathDelimiter(baseDir.empty() ? GetPrivateTempDir() : baseDir);
    const std::string stem = base + FirstCharacters(prefix, 3);
    for (int attempt = 0; attempt < kTempWorkDirTries; ++attempt) {
        const std::string name = base + WorkDirName(prefix, drawDigit);
        if (Fs().MkdirAt(AT_FDCWD, name.c_str(), 0700) == 0) {
            return name + "/";
        }
        if (errno != EEXIST) {
            throw Exception("Cannot create a working folder " + name + ": " +
                            SysErrorMessage(errno));
        }
    }
    throw Exception("No free working folder name below " + stem + " after " +
                    std::to_string(kTempWorkDirTries) + " tries");
}

std::string AddPathDelimiter(const std::string& path) {
    if (path.empty() || path.back() == '/') {
        return path;
    }
    return path + "/";
}

std::string RemovePathDelimiter(const std::string& path) {
    if (path.size() > 1 && path.back() == '/') {
        return path.substr(0, path.size() - 1);
    }
    return path;
}

std::string ExtractUrlFileName(const std::string& url) {
    const std::size_t slash = url.rfind('/');
    return slash == std::string::npos ? url : url.substr(slash + 1);
}

}  // namespace km
