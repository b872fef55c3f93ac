// The administrator's proxy and bandwidth cap as a run reads them, and the
// values it does not use.

#include "quorbel/model/NetworkSettings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "MemorySettings.h"
#include "common/base/KmDebug.h"
#include "support/Sandbox.h"
#include "support/TrustedBase.h"

namespace {

namespace fs = std::filesystem;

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

// The credentials file as a run reads it: only a file that nobody but root
// and the running account could have put where it is, or could read, is
// used; every other is not, and the debug log says why. A machine value
// that names a path through a product user's folder must never make root
// read what that user links there.
TEST(NetworkSettings, ProxyCredentialsOnlyFromAFileNobodyElseControls) {
    std::string why;
    const fs::path base = kmtest::TrustedBase(why);
    if (base.empty()) {
        GTEST_SKIP() << "the build tree is no place for a credentials file: " << why;
    }
    const kmtest::TempDir dir(base);
    const fs::path good = dir.Path() / "good";
    const auto file = [](const fs::path& path, mode_t mode) {
        kmtest::WriteTextFile(path, "practice:s3cret\nsecond line\n");
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    };
    file(good / "credentials", 0600);
    file(good / "read-only", 0400);
    file(good / "readable", 0644);
    fs::create_symlink(good / "credentials", good / "link");
    fs::create_directory_symlink(good, dir.Path() / "linked-folder");
    fs::create_directories(dir.Path() / "open");
    ASSERT_EQ(::chmod((dir.Path() / "open").c_str(), 0777), 0);
    file(dir.Path() / "open/credentials", 0600);
    fs::create_directories(dir.Path() / "sticky");
    ASSERT_EQ(::chmod((dir.Path() / "sticky").c_str(), 01777), 0);
    file(dir.Path() / "sticky/credentials", 0600);
    const struct {
        std::string path;
        const char* credentials;
        const char* why;  // in the debug log
    } cases[] = {
        {(good / "credentials").string(), "practice:s3cret", ""},
        {(good / "read-only").string(), "practice:s3cret", ""},
        {(good / "link").string(), "", "link is a link"},
        {(dir.Path() / "linked-folder/credentials").string(), "", "linked-folder is a link"},
        {(dir.Path() / "open/credentials").string(), "", "open may be written by other accounts"},
        {(dir.Path() / "sticky/credentials").string(), "",
         "sticky may be written by other accounts"},
        {(good / "readable").string(), "", "mode 0600 or 0400"},
        {good.string(), "", "is not a regular file"},
        {(good / "missing").string(), "", "missing"},
        {"credentials", "", "not an absolute path"},
    };
    std::vector<std::string> logged;
    km::SetDebugOutput([&logged](const std::string& line) { logged.push_back(line); });
    const uint32_t level = km::GetDebugLevel();
    km::SetDebugLevel(km::kVerboseDebugLevel);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        logged.clear();
        qbtest::TMemorySettings settings;
        settings.Product[qb::kProxyValue] = "http://proxy.practice:3128";
        settings.Product[qb::kProxyCredentialsFileValue] = c.path;
        EXPECT_EQ(qb::ReadNetworkSettings(settings).ProxyCredentials, c.credentials);
        const std::string log = logged.empty() ? "" : logged.front();
        if (*c.why == 0) {
            EXPECT_TRUE(logged.empty()) << log;
        } else {
            EXPECT_NE(log.find("the proxy credentials file " + c.path), std::string::npos) << log;
            EXPECT_NE(log.find(c.why), std::string::npos) << log;
        }
    }
    km::SetDebugLevel(level);
    km::SetDebugOutput({});
}

}  // namespace
