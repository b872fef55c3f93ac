// What the practice's administrator sets in the machine's settings, as a
// run reads it: the held types, the channel, the deferral, the install
// hours, the proxy with its credentials file and bandwidth cap, the cache's
// bound (FuzzInput.h, one value a part, the credentials file's content
// last). Whatever the text, each reader yields a value within its bounds
// or none, and the held types read back as written.

#include <sys/stat.h>

#include "MemorySettings.h"
#include "quorbel/model/NetworkSettings.h"
#include "quorbel/model/PracticeControl.h"
#include "quorbel/model/SettingsNames.h"
#include "quorbel/model/UpdateTypes.h"
#include "quorbel/sources/PackageCache.h"
#include "support/FuzzCheck.h"
#include "support/FuzzInput.h"
#include "support/ScratchFolder.h"

namespace {

void CheckHeld(qb::ISettingsStore& settings, const std::string& text) {
    const std::set<std::string> held = qb::ParseHeldTypes(text);
    kmfuzz::FuzzCheck(qb::ParseHeldTypes(qb::HeldTypesText(held)) == held,
                      "held types that do not read back as written");
    for (const qb::TUpdateType& type : qb::kUpdateTypes) {
        kmfuzz::FuzzCheck(qb::IsHeld(settings, type.Name) == held.contains(type.Name),
                          "a type held other than its text says");
    }
    kmfuzz::FuzzCheck(held.size() <= std::size(qb::kUpdateTypes), "an unknown type held");
}

void CheckChannel(qb::ISettingsStore& settings) {
    const std::string channel = qb::UpdateChannel(settings);
    kmfuzz::FuzzCheck(
        channel.size() <= 32 && !channel.starts_with('-') &&
            channel.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-") == std::string::npos,
        "a channel that is no channel name: " + channel);
}

void CheckHours(qb::ISettingsStore& settings, const std::string& text) {
    if (const std::optional<qb::TInstallHours> hours = qb::ParseInstallHours(text)) {
        kmfuzz::FuzzCheck(hours->From >= 0 && hours->From <= 23 && hours->To >= 0 &&
                              hours->To <= 24 && hours->From != hours->To,
                          "install hours out of a day");
    }
    for (const int hour : {0, 7, 18, 23}) {
        qb::InInstallHours(settings,
                           std::chrono::system_clock::time_point(std::chrono::hours(hour)));
    }
}

void CheckNetwork(qb::ISettingsStore& settings) {
    const qb::TNetworkSettings network = qb::ReadNetworkSettings(settings);
    kmfuzz::FuzzCheck(network.Proxy.empty() || network.Proxy.starts_with("http://") ||
                          network.Proxy.starts_with("https://"),
                      "a proxy that is no http or https address: " + network.Proxy);
    kmfuzz::FuzzCheck(!network.Proxy.empty() || network.ProxyCredentials.empty(),
                      "proxy credentials without a proxy");
    kmfuzz::FuzzCheck(network.ProxyCredentials.find('\n') == std::string::npos,
                      "proxy credentials of more than one line");
    kmfuzz::FuzzCheck(network.MaxBytesPerSecond >= 0, "a negative bandwidth cap");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<std::string> parts = kmfuzz::SplitParts(data, size, 9);
    // A file of the scratch folder only: a path from the input could name a
    // device whose opening does something. Not below the sticky temporary
    // folder, where no credentials file counts.
    const std::string credentials = kmfuzz::FreshTrustedFolder("settings") + "/proxy-credentials";
    kmfuzz::WriteFileAt(credentials, parts[8]);
    ::chmod(credentials.c_str(), 0600);

    qbtest::TMemorySettings settings;
    settings.Product[qb::kHoldTypesValue] = parts[0];
    settings.Product[qb::kUpdateChannelValue] = parts[1];
    settings.Product[qb::kDeferDaysValue] = parts[2];
    settings.Product[qb::kDeferCriticalValue] = parts[3];
    settings.Product[qb::kInstallHoursValue] = parts[4];
    settings.Product[qb::kProxyValue] = parts[5];
    settings.Product[qb::kProxyCredentialsFileValue] = credentials;
    settings.Product[qb::kMaxRateKbValue] = parts[6];
    settings.Values[qb::kPackageCacheMaxMbValue] = parts[7];

    CheckHeld(settings, parts[0]);
    CheckChannel(settings);
    const int days = qb::DeferDays(settings);
    kmfuzz::FuzzCheck(days >= 0 && days <= 365, "a deferral beyond 0 to 365 days");
    qb::DeferCritical(settings);
    CheckHours(settings, parts[4]);
    CheckNetwork(settings);
    kmfuzz::FuzzCheck(qb::PackageCacheBound(settings) >= 0, "a negative cache bound");
    return 0;
}
