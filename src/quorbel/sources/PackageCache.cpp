#include "quorbel/sources/PackageCache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <vector>

#include "common/base/KmDebug.h"
#include "common/base/NumberText.h"
#include "common/crypto/Crypto.h"
#include "common/files/DirTree.h"
#include "common/files/FileCopy.h"
#include "common/files/FileSystem.h"
#include "common/files/FolderMode.h"
#include "common/files/Ownership.h"
#include "common/files/StagedFile.h"
#include "quorbel/integrity/PackageDigest.h"
#include "quorbel/integrity/TrustedEntries.h"
#include "quorbel/model/SettingsNames.h"

namespace qb {
namespace {

constexpr const char* kFolder = "~qbcache";
constexpr const char* kSuffix = ".zip";
// Room the cache leaves free on the data folder's disk beyond twice a package.
constexpr uint64_t kFreeSpaceMargin = uint64_t{64} << 20;
// Seconds after which a staged entry is taken as left behind.
constexpr time_t kStagedAge = 3600;

bool IsEntryName(const std::string& name) {
    return name.size() == 64 + 4 && name.ends_with(kSuffix) && IsSha256Hex(name.substr(0, 64));
}

// Whether st is a file the cache itself made: a regular file of this
// account or root that nobody else may write. Nothing else in the folder
// counts against its bound, and nothing else stays.
bool IsOwnFile(const struct stat& st) {
    return S_ISREG(st.st_mode) && km::HasOwnership(st);
}

// What a file takes on the disk (a sparse file takes little, whatever its
// size says).
int64_t Allocated(const struct stat& st) {
    return static_cast<int64_t>(st.st_blocks) * 512;
}

}  // namespace

int64_t PackageCacheBound(ISettingsStore& settings) {
    const std::string text = ReadValue(settings, kPackageCacheMaxMbValue);
    int64_t mib = kDefaultPackageCacheMiB;
    if (text.size() < 9) {
        mib = km::ParseDigits<int64_t>(text).value_or(mib);
    }
    return mib << 20;
}

TPackageCache::TPackageCache(const km::TDir& config, int64_t maxBytes, IClock& clock)
    : fConfig(config.Dup()), fMaxBytes(maxBytes), fClock(clock) {}

const km::TDir& TPackageCache::Folder(bool create) {
    if (fFolder.Valid() || !fConfig.Valid() || fMaxBytes <= 0) {
        return fFolder;
    }
    // A product user's cache folder is the practice's as much as root's.
    TSharedFolder found = LookAtSharedFolder(fConfig, kFolder);
    if (found.Trust == TSharedTrust::Own || found.Trust == TSharedTrust::Product) {
        fFolder = std::move(found.Held);
    } else if (create) {
        fFolder = OpenSharedFolder(fConfig, kFolder, true);
    }
    // Readable, and writable for the product's users as the data folder is:
    // each workstation's run adds what it downloaded.
    if (create && fFolder.Valid()) {
        km::FitFolderMode(fFolder.Fd(), fConfig.Fd());
    }
    return fFolder;
}

km::TUniqueFd TPackageCache::Lookup(const std::string& digest, const km::TDir& into,
                                    const std::string& copyName) {
    if (!Folder(false).Valid() || digest.size() != 64 || !into.Valid()) {
        return {};
    }
    const std::string name = digest + kSuffix;
    const km::TUniqueFd entry = OpenTrustedArchive(fFolder, name);
    if (!entry.Valid()) {
        return {};
    }
    // The entry may lie on a share whose owners the client cannot see: what
    // is checked and used is this run's own copy, hashed as it is made.
    km::TUniqueFd copy(into.OpenBeneath(copyName, O_RDWR | O_CREAT | O_EXCL, S_IRUSR | S_IWUSR));
    if (!copy.Valid()) {
        return {};
    }
    km::TSha256 sha;
    std::vector<char> buffer(1 << 20);
    for (ssize_t n = static_cast<ssize_t>(buffer.size());
         n == static_cast<ssize_t>(buffer.size());) {
        n = km::ReadAll(entry.Get(), buffer.data(), buffer.size());
        if (n < 0 || km::WriteAll(copy.Get(), buffer.data(), static_cast<size_t>(n)) != 0) {
            copy.Reset();
            km::Fs().UnlinkAt(into.Fd(), copyName.c_str(), 0);
            return {};
        }
        sha.Update(buffer.data(), static_cast<size_t>(n));
    }
    if (sha.FinalHex() != digest) {
        copy.Reset();
        km::Fs().UnlinkAt(into.Fd(), copyName.c_str(), 0);
        km::DebugWarning("cache entry " + fFolder.PathOf(name) + " deleted: damaged",
                         "PackageCache");
        km::DeleteEntryAt(fFolder.Fd(), name.c_str());
        return {};
    }
    ::lseek(copy.Get(), 0, SEEK_SET);
    return copy;
}

void TPackageCache::Store(int fd, const std::string& digest) {
    if (digest.size() != 64 || !Folder(true).Valid()) {
        return;
    }
    struct stat package {};
    if (::fstat(fd, &package) != 0) {
        return;
    }
    std::vector<std::string> names;
    km::ListNames(fFolder.Fd(), names);
    int64_t used = 0;
    for (const std::string& name : names) {
        struct stat st {};
        if (IsEntryName(name) && fFolder.StatAt(name, st) == 0 && IsOwnFile(st)) {
            used += Allocated(st);
        }
    }
    if (used + Allocated(package) > fMaxBytes) {
        km::DebugLog("package " + digest + " not cached: the cache would exceed its bound",
                     "PackageCache");
        return;
    }
    // The data folder's disk is where dev and partner are unpacked too: the
    // cache never takes the room an installation needs.
    struct statvfs space {};
    if (::fstatvfs(fFolder.Fd(), &space) != 0 ||
        static_cast<uint64_t>(space.f_bavail) * space.f_frsize <
            2 * static_cast<uint64_t>(package.st_size) + kFreeSpaceMargin) {
        km::DebugLog("package " + digest + " not cached: too little free space", "PackageCache");
        return;
    }
    // Whatever someone else planted under the name goes first: the entry
    // is replaced, never written into or left standing.
    const std::string name = digest + kSuffix;
    struct stat planted {};
    if (fFolder.StatAt(name, planted) == 0 && !IsOwnFile(planted)) {
        km::DeleteEntryAt(fFolder.Fd(), name.c_str());
    }
    // Written under a staged name, in place in one step; the product's users
    // read it.
    ::lseek(fd, 0, SEEK_SET);
    km::CopyFileAt(fd, fFolder.Fd(), name.c_str(), 0644, true);
}

void TPackageCache::Prune(const std::set<std::string>& keep) {
    if (!Folder(false).Valid()) {
        return;
    }
    std::vector<std::string> names;
    km::ListNames(fFolder.Fd(), names);
    const time_t now = std::chrono::system_clock::to_time_t(fClock.Now());
    for (const std::string& name : names) {
        struct stat st {};
        if (fFolder.StatAt(name, st) != 0) {
            continue;
        }
        // What the product's users made for the practice (a desktop user's
        // run stores packages too) stays while it is current, though only
        // the run's own entries count and are used.
        const bool productFile = S_ISREG(st.st_mode) && IsProductAccount(st, fFolder);
        if (IsEntryName(name) && productFile && keep.contains(name.substr(0, 64))) {
            continue;
        }
        // A store another workstation is making now is left alone: a staged
        // file written within the hour (a time ahead of the clock counts as
        // old, or it would stay for ever).
        const bool staging = name.starts_with(km::kStagedNamePrefix) && productFile &&
                             st.st_mtime <= now && now - st.st_mtime <= kStagedAge;
        if (!staging) {
            km::DeleteEntryAt(fFolder.Fd(), name.c_str());
        }
    }
}

}  // namespace qb
