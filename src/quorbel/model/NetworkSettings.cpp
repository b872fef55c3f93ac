#include "quorbel/model/NetworkSettings.h"

#include <sys/stat.h>

#include <optional>

#include "common/base/KmDebug.h"
#include "common/base/NumberText.h"
#include "common/base/TextUtil.h"
#include "common/files/FileSystem.h"
#include "common/files/PathWalk.h"
#include "quorbel/model/UpdateWorld.h"

namespace qb {
namespace {

constexpr off_t kMaxCredentials = 4096;

void NotUsed(const std::string& what) {
    km::DebugWarning(what + " is not used", "NetworkSettings");
}

// The first line of the file path when nobody but root and the running
// account can have put it there or read it: reached by a walk from "/" that
// follows no link, every folder on the way theirs and writable by nobody
// else (a sticky folder such as /tmp too is refused: another account may
// have made a name or a hard link there), the file theirs, a plain file
// that nobody else may read or write.
std::string ReadCredentials(const std::string& path) {
    const km::TWalkResult walk =
        km::WalkPath(path, km::kWalkOwnerRule | km::kWalkNoStickyParents | km::kWalkRegularFile);
    if (!walk.Ok()) {
        NotUsed("the proxy credentials file " + path + " (" + walk.Why + ")");
        return {};
    }
    struct stat st {};
    if (::fstat(walk.Fd.Get(), &st) != 0 || (st.st_mode & 077) != 0 ||
        st.st_size > kMaxCredentials) {
        NotUsed("the proxy credentials file " + path +
                " (it must be root's or this account's, a plain file, mode 0600 or 0400)");
        return {};
    }
    std::string text(static_cast<size_t>(st.st_size), '\0');
    const ssize_t n = km::ReadAll(walk.Fd.Get(), text.data(), text.size());
    text.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return km::Trim(text.substr(0, text.find('\n')));
}

}  // namespace

TNetworkSettings ReadNetworkSettings(ISettingsStore& settings) {
    TNetworkSettings network;
    const std::string proxy = km::Trim(ReadValue(settings, kProxyValue));
    if (proxy.starts_with("http://") || proxy.starts_with("https://")) {
        network.Proxy = proxy;
        const std::string file = km::Trim(ReadValue(settings, kProxyCredentialsFileValue));
        if (!file.empty()) {
            network.ProxyCredentials = ReadCredentials(file);
        }
    } else if (!proxy.empty()) {
        NotUsed("the proxy \"" + proxy + "\" (not an http or https address)");
    }
    const std::string rate = km::Trim(ReadValue(settings, kMaxRateKbValue));
    const std::optional<int64_t> kib = km::ParseDigitsIn<int64_t>(rate, 1, int64_t{1} << 40);
    if (!rate.empty() && !kib) {
        NotUsed("the bandwidth cap \"" + rate + "\" (not a positive number of KiB a second)");
    } else if (kib) {
        network.MaxBytesPerSecond = *kib * 1024;
        km::DebugLog("every download is held to " + std::to_string(*kib) +
                         " KiB a second from its first byte (" + kMaxRateKbValue.Name + ")",
                     "NetworkSettings");
    }
    return network;
}

}  // namespace qb
