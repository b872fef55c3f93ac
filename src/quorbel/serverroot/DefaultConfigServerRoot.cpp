// What a build fixes for its updates: the configuration server root and the
// archive passwords. Compiled once per root (see CMakeLists.txt): the product
// build names the vendor's server, test and demo builds a loopback one.

#include <cstdlib>
#include <string>

#include "common/base/NumberText.h"
#include "common/base/TextUtil.h"
#include "quorbel/model/UpdaterSettings.h"

namespace qb {

std::string DefaultConfigServerRoot() {
#ifdef QB_DEMO_PORT_FROM_ENVIRONMENT
    // The demo's program: the loopback server on the port the demo found
    // free, never another host.
    if (const char* port = std::getenv("QB_DEMO_PORT"); port != nullptr) {
        const std::string digits = port;
        if (digits.size() <= 5 && km::ParseDigitsIn<int>(digits, 1024, 65535)) {
            return "http://127.0.0.1:" + digits;
        }
    }
#endif
    return QB_CONFIG_SERVER_ROOT;
}

namespace {

// The build's comma-separated key list; none when it is empty.
std::vector<std::string> KeysOf(std::string_view list) {
    return list.empty() ? std::vector<std::string>() : km::SplitText(list, ',');
}

}  // namespace

std::vector<std::string> DefaultUpdatePublicKeys() {
    return KeysOf(QB_UPDATE_PUBLIC_KEYS_LIST);
}

std::vector<std::string> DefaultRootKeys() {
    return KeysOf(QB_ROOT_KEYS_LIST);
}

int DefaultRootThreshold() {
    return QB_ROOT_THRESHOLD;
}

km::TTlsTrust DefaultTlsTrust() {
    const std::string_view trust = QB_TLS_TRUST;
    return trust == "system"           ? km::TTlsTrust::System
           : trust.starts_with("pin:") ? km::TTlsTrust::Pinned
                                       : km::TTlsTrust::None;
}

std::string DefaultPinnedPublicKey() {
    const std::string_view trust = QB_TLS_TRUST;
    return trust.starts_with("pin:") ? std::string(trust.substr(4)) : std::string();
}

int DefaultUpdateThreshold() {
    return QB_UPDATE_THRESHOLD;
}

TArchivePasswordSource DefaultArchivePasswords() {
    return ArchivePasswordsFromHexList(QB_ARCHIVE_PASSWORDS_HEX);
}

}  // namespace qb
