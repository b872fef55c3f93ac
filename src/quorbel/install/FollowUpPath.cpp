/*
 * Checks that a package's follow-up path stays inside the held package folder, first by
 * normalising it, then by opening it there.
 */
#include "quorbel/install/FollowUpPath.h"

#include <fcntl.h>

#include <cerrno>
#include <filesystem>

#include "common/files/SafeName.h"
#include "common/files/UniqueFd.h"

namespace qb {

namespace fs = std::filesystem;

bool IsInsidePackage(const km::TDir& package, const std::string& toRun) {
    if (toRun.empty()) {
        return true;
    }
    if (km::HasControlByte(toRun)) {
        return false;
    }
    const fs::path relative = fs::path(toRun).lexically_normal();
    // For example "bin/../../x" normalises to "../x" and is refused.
    if (relative.is_absolute() || relative.empty() || *relative.begin() == "..") {
        return false;
    }
    if (!package.Valid()) {
        return false;
    }
    const km::TUniqueFd opened(package.OpenInside(toRun, O_PATH));
    // A failed open refuses only with EXDEV or ELOOP; any other error, such as a path not yet
    // there, passes.
    return opened.Valid() || (errno != EXDEV && errno != ELOOP);
}

}  // namespace qb
