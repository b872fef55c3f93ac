/*
 * Keeps a space-separated list of installed package digests in the settings store, newest first,
 * for each project and package type. History reads and splits that value. WasInstalled looks for
 * an exact match in it, and RecordInstalled writes the value back with the digest in front. An
 * empty digest is never matched and never recorded.
 */
#include "quorbel/integrity/InstalledDigests.h"

#include <sstream>
#include <vector>

#include "quorbel/model/SettingsNames.h"
#include "quorbel/model/UpdateWorld.h"

namespace qb {
namespace {

std::vector<std::string> History(ISettingsStore& settings, const std::string& project,
                                 const std::string& type) {
    // A key that was never written reads as "", which gives an empty history. Any whitespace
    // separates the entries.
    std::istringstream words(settings.Read(InstalledDigestsRegKey(project, type), ""));
    std::vector<std::string> digests;
    for (std::string digest; words >> digest;) {
        digests.push_back(digest);
    }
    return digests;
}

}  // namespace

bool WasInstalled(ISettingsStore& settings, const std::string& project, const std::string& type,
                  const std::string& digest) {
    if (digest.empty()) {
        return false;
    }
    for (const std::string& known : History(settings, project, type)) {
        if (known == digest) {
            return true;
        }
    }
    return false;
}

void RecordInstalled(ISettingsStore& settings, const std::string& project, const std::string& type,
                     const std::string& digest) {
    if (digest.empty()) {
        return;
    }
    std::string value = digest;
    // The new digest counts as the first kept entry, and an older copy of it is dropped, not
    // repeated. So with a limit of 16, at most 15 older digests follow it.
    int kept = 1;
    for (const std::string& known : History(settings, project, type)) {
        if (known != digest && kept < kInstalledDigestHistory) {
            value += " " + known;
            ++kept;
        }
    }
    settings.Write(InstalledDigestsRegKey(project, type), value);
}

}  // namespace qb
