#pragma once

// The network as the practice's administrator sets it for every run of the
// product, the window's and qbupdate's: a proxy and a bandwidth cap, read
// from the machine's settings alone (a user's own settings never redirect
// or slow another account's updates). Without them, every request goes
// direct and as fast as the line allows.

#include <cstdint>
#include <string>

#include "quorbel/model/SettingsNames.h"

namespace qb {

class ISettingsStore;

struct TNetworkSettings {
    // "http://host:port" (or https://); "" for none.
    std::string Proxy;
    // "user:password" for the proxy, from a file that only root or the
    // running account may have put where it is and may read; "" for none.
    std::string ProxyCredentials;
    // Bytes a second a download may take at most; 0 for no cap.
    int64_t MaxBytesPerSecond = 0;
};

// The network settings in settings' machine values. A proxy that is no http
// or https address, a credentials file that another account could read,
// write or have put where it is (a link or a folder others may write
// anywhere on its path, sticky ones too), or a cap that is no positive whole
// number is not used, with a debug log entry.
TNetworkSettings ReadNetworkSettings(ISettingsStore& settings);

}  // namespace qb
