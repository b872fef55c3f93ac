/*
 * Checks, without changing anything, whether a type's folder already matches a delta manifest.
 * FolderHoldsRelease maps each manifest path to a path below the type and checks that every folder
 * exists. Files must match by size and SHA-256 through FileMatches. NothingElse then walks the
 * folder and refuses any entry the manifest does not name.
 */
#include "quorbel/delta/DeltaInPlace.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <vector>

#include "common/crypto/Crypto.h"
#include "common/files/DirTree.h"
#include "common/files/FileSystem.h"
#include "common/files/UniqueFd.h"

namespace qb {
namespace {

// The item's path below the type's folder ("d.txt" of "dev/d.txt"); "" for
// the type's folder itself, nothing for a path outside it.
std::optional<std::string> BelowType(const std::string& path, const std::string& type) {
    // For type "dev": "dev" gives "", "dev/d.txt" gives "d.txt", and both "dev/" and "devx/a" give
    // nothing.
    if (path == type) {
        return std::string();
    }
    if (!path.starts_with(type + "/") || path.size() == type.size() + 1) {
        return std::nullopt;
    }
    return path.substr(type.size() + 1);
}

bool FileMatches(const km::TDir& target, const std::string& rel, const TDeltaItem& item) {
    // O_NONBLOCK keeps the open from waiting on a FIFO; anything but a regular file then fails the
    // S_ISREG test.
    const km::TUniqueFd in(target.OpenBeneath(rel, O_RDONLY | O_NONBLOCK));
    struct stat st {};
    // Size is compared first, so a file of the wrong size is told without hashing it.
    return in.Valid() && ::fstat(in.Get(), &st) == 0 && S_ISREG(st.st_mode) &&
           st.st_size == item.Size && km::Sha256OfFile(in.Get()) == item.Sha256;
}

// Every entry below folder (rel, "" for the top) is one the manifest names.
bool NothingElse(const km::TDir& folder, const std::string& rel, const std::set<std::string>& named,
                 const std::string& archive) {
    std::vector<std::string> names;
    if (!km::ListNames(folder.Fd(), names)) {
        return false;
    }
    for (const std::string& name : names) {
        const std::string path = rel.empty() ? name : rel + "/" + name;
        // Only the top level skips the archive name; a file of that name deeper down must be named
        // in the manifest.
        if (rel.empty() && name == archive) {
            continue;
        }
        if (!named.contains(path)) {
            return false;
        }
        struct stat st {};
        if (folder.StatAt(name, st) != 0) {
            return false;
        }
        // Only folders are descended into; the contents of the files were already checked against
        // the manifest.
        if (S_ISDIR(st.st_mode)) {
            const km::TDir sub = folder.Sub(name);
            if (!sub.Valid() || !NothingElse(sub, path, named, archive)) {
                return false;
            }
        }
    }
    return true;
}

}  // namespace

bool FolderHoldsRelease(const TDeltaManifest& manifest, const std::string& type,
                        const km::TDir& target, const std::function<bool()>& shouldStop) {
    // A manifest made for another type never matches.
    if (!target.Valid() || manifest.Type != type) {
        return false;
    }
    std::vector<const TDeltaItem*> order;
    std::set<std::string> named;
    for (const TDeltaItem& item : manifest.Items) {
        const std::optional<std::string> rel = BelowType(item.Path, type);
        // A single item outside the type's folder rejects the whole manifest.
        if (!rel) {
            return false;
        }
        // The type's folder itself is left out of named, since NothingElse lists only what lies
        // inside it.
        if (!rel->empty()) {
            named.insert(*rel);
        }
        order.push_back(&item);
    }
    // What the delta changes first: at the base release, one of those differs.
    std::stable_partition(order.begin(), order.end(), [](const TDeltaItem* item) {
        return item->Kind == TDeltaItem::TKind::Patch || item->Kind == TDeltaItem::TKind::Diff ||
               item->Kind == TDeltaItem::TKind::Add;
    });
    for (const TDeltaItem* item : order) {
        if (shouldStop && shouldStop()) {
            return false;
        }
        // Dereferenced without a test: every item already passed BelowType in the loop above.
        const std::string rel = *BelowType(item->Path, type);
        if (item->Kind == TDeltaItem::TKind::Folder) {
            // An empty rel is the target itself, which is already known to be valid.
            if (!rel.empty() && !target.Sub(rel).Valid()) {
                return false;
            }
        } else if (rel.empty() || !FileMatches(target, rel, *item)) {
            return false;
        }
    }
    return NothingElse(target, "", named, type + ".zip");
}

}  // namespace qb
