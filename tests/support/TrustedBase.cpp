/*
 * Takes the running test program's folder from /proc/self/exe and returns it only when the path
 * walk passes the owner, no-sticky-parent and folder rules.
 */
#include "support/TrustedBase.h"

#include "common/files/PathWalk.h"

namespace kmtest {

std::filesystem::path TrustedBase(std::string& why) {
    const std::filesystem::path base =
        std::filesystem::read_symlink("/proc/self/exe").parent_path();
    const km::TWalkResult walk = km::WalkPath(
        base.string(), km::kWalkOwnerRule | km::kWalkNoStickyParents | km::kWalkFolder);
    why = walk.Why;
    return walk.Ok() ? base : std::filesystem::path();
}

}  // namespace kmtest
