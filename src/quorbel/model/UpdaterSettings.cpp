/*
 * Passes the build's QB_MAX_PACKAGE_BYTES and QB_VERSION values on as the settings' defaults.
 */
#include "quorbel/model/UpdaterSettings.h"

namespace qb {

int64_t DefaultMaxPackageBytes() {
    return QB_MAX_PACKAGE_BYTES;
}

std::string ProgramVersion() {
    return QB_VERSION;
}

}  // namespace qb
