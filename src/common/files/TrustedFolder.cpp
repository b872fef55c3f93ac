/*
 * Opens a folder by walking its path from the root under the owner and link rules, optionally
 * making missing folders.
 */
#include "common/files/TrustedFolder.h"

#include "common/files/PathWalk.h"

namespace km {

TDir OpenTrustedFolder(const std::string& path, bool create, std::string& why) {
    TWalkResult walk = WalkPath(
        path, kWalkOwnerRule | kWalkTrustedLinks | kWalkFolder | (create ? kWalkMakeFolders : 0));
    if (!walk.Ok()) {
        why = walk.Why;
        return {};
    }
    return {std::move(walk.Fd), walk.Path};
}

}  // namespace km
