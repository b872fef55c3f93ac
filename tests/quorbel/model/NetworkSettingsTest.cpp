// The administrator's proxy and bandwidth cap as a run reads them, and the
// values it does not use.

#include "quorbel/model/NetworkSettings.h"

#include <gtest/gtest.h>

#include "MemorySettings.h"

namespace {

TEST(NetworkSettings, TakesAnHttpProxyAndAPositiveCap) {
    const struct {
        const char* proxy;
        const char* rate;
        const char* expectedProxy;
        int64_t expectedBytesPerSecond;
    } cases[] = {
        {"", "", "", 0},
        {"http://proxy.practice:3128", "512", "http://proxy.practice:3128", 512 * 1024},
        {" https://proxy:3129 ", " 64 ", "https://proxy:3129", 64 * 1024},
        {"proxy.practice:3128", "0", "", 0},  // no scheme; no cap
        {"socks5://proxy:1080", "-5", "", 0},
        {"ftp://proxy", "fast", "", 0},
        {"http://proxy:3128", "12kb", "http://proxy:3128", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.proxy) + " / " + c.rate);
        qbtest::TMemorySettings settings;
        settings.Product[qb::kProxyValue] = c.proxy;
        settings.Product[qb::kMaxRateKbValue] = c.rate;
        const qb::TNetworkSettings network = qb::ReadNetworkSettings(settings);
        EXPECT_EQ(network.Proxy, c.expectedProxy);
        EXPECT_EQ(network.MaxBytesPerSecond, c.expectedBytesPerSecond);
        EXPECT_EQ(network.ProxyCredentials, "");
    }
}

}  // namespace
