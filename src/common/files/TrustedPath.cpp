/*
 * Resolves paths, and paths taken from the environment, through one walk from the root under the
 * owner and trusted-link rules. Missing trailing components are allowed and are appended to the
 * resolved part.
 */
#include "common/files/TrustedPath.h"

#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <set>

#include "common/base/KmDebug.h"
#include "common/base/SystemAccount.h"
#include "common/files/PathWalk.h"

namespace km {

std::optional<std::string> ResolveTrustedPath(const std::string& path, bool parentOnly,
                                              std::string* why) {
    const TWalkResult walk = WalkPath(path, kWalkOwnerRule | kWalkTrustedLinks | kWalkMissingOk |
                                                (parentOnly ? kWalkLastIsParent : 0));
    if (!walk.Ok()) {
        if (why != nullptr) {
            *why = walk.Why;
        }
        return std::nullopt;
    }
    if (walk.Missing.empty()) {
        return walk.Path;
    }
    // The slash is skipped after the root: Path "/" with Missing "a/b" gives "/a/b", and "/opt"
    // gives "/opt/a/b".
    return walk.Path + (walk.Path == "/" ? "" : "/") + walk.Missing;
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
    // Each rejected name=value pair is warned about once per process; the mutex guards the set
    // across threads.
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
    // Falls back to "/" when no account matches the effective user or its home is empty.
    return account && !account->Home.empty() ? account->Home : "/";
}

}  // namespace km
