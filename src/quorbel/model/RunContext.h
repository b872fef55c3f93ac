#pragma once

// What every step of one run shares, passed to each step by reference: the
// request, the world, the stop request, the held folders and the run's own
// working folder. The steps hand their results back as values; nothing
// travels through this object but what the whole run owns. Made by the
// run's set-up (run/RunSetUp.h), the one place that knows how.

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "common/files/WorkDir.h"
#include "quorbel/model/NetworkSettings.h"
#include "quorbel/model/ProductFolders.h"
#include "quorbel/model/RunRequest.h"
#include "quorbel/model/UpdateReport.h"
#include "quorbel/model/UpdateWorld.h"

namespace qb {

// How long the fetch of a small file (SmallFileFetchOptions) may take.
inline constexpr std::chrono::seconds kSmallFileTimeLimit{600};

struct TRunContext {
    const TRunRequest& Request;
    const TWorld& World;
    const std::function<bool()>& ShouldStop;
    TRunObserver* Observer;
    // The project and its folder on the configuration server.
    std::string Project;
    std::string ServerPath;
    // The vendor's public keys (raw); empty for unsigned updates.
    std::vector<std::string> Keys;
    // The build's root keys (raw): the online keys come from the key list.
    std::vector<std::string> RootKeys;
    TProductFolders& Folders;
    // Every download lands here first ("~qb" in the private temporary folder).
    km::TWorkDir& DownloadDir;
    // The follow-up program as the types reach it.
    TFollowUp& FollowUp;
    // The administrator's proxy and bandwidth cap.
    TNetworkSettings Network;
    // The descriptor names a check of the product: each release installed
    // keeps the version before it until the check concludes (KeptVersion.h).
    bool KeepPrevious = false;

    bool Signed() const { return !Keys.empty() || !RootKeys.empty(); }
    bool StopRequested() const { return ShouldStop && ShouldStop(); }
    void Expecting(int64_t total) const {
        if (Observer != nullptr) {
            Observer->Expecting(total);
        }
    }
    void Received(int64_t bytes) const {
        if (Observer != nullptr) {
            Observer->Received(bytes);
        }
    }
    // The options every download of the run is made with.
    // The fetch of a small file the run needs before anything else (the
    // descriptor, its signatures, the key lists): bounded in time as in
    // size, so that a server dribbling just above the stall rate cannot
    // hold the run for hours (4 MiB at 100 bytes a second took 11.6 hours).
    TFetchOptions SmallFileFetchOptions(int64_t maxBytes) const {
        TFetchOptions options = FetchOptions(maxBytes);
        options.TimeLimit = kSmallFileTimeLimit;
        return options;
    }
    TFetchOptions FetchOptions(int64_t maxBytes) const {
        TFetchOptions options;
        options.MaxBytes = maxBytes;
        options.StallTimeout = Request.Settings.StallTimeout;
        options.FirstRetryWait = Request.Settings.FirstRetryWait;
        options.UserAgent = Request.Settings.UserAgent;
        options.Proxy = Network.Proxy;
        options.ProxyCredentials = Network.ProxyCredentials;
        options.MaxBytesPerSecond = Network.MaxBytesPerSecond;
        options.TlsTrust = Request.Settings.TlsTrust;
        options.PinnedPublicKey = Request.Settings.PinnedPublicKey;
        return options;
    }
};

}  // namespace qb
