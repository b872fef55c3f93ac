// The administrator's network settings at work in the client: a failure
// through a proxy names the proxy; a rate cap holds from the first byte of a
// body on, direct and through a real squid, and a stop request still ends a
// transfer that the cap holds back.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/base/KmException.h"
#include "common/web/HttpClient.h"
#include "common/web/KmWeb.h"
#include "support/RefusingPort.h"
#include "support/SquidProxy.h"
#include "support/TestHttpServer.h"

namespace {

using TClock = std::chrono::steady_clock;

// The largest block the client hands on at once (its receive buffer).
constexpr int64_t kBlock = 32 * 1024;

std::string Body(size_t size) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<char>((i * 13 + i / 4096) & 0xFF);
    }
    return bytes;
}

struct TProgress {
    TClock::time_point at;
    int64_t count;
};

// What a GET of url with config left: the body and the progress callback's
// counts with the times they were reported at, or the error's message.
struct TGot {
    std::string body;
    std::string error;
    std::vector<TProgress> progress;
};

TGot Get(const std::string& url, km::THttpConfigPtr config) {
    TGot got;
    std::ostringstream target;
    try {
        km::HttpGetToStream(url, &target, std::move(config), [&](void*, km::TWorkMode, int64_t n) {
            got.progress.push_back({TClock::now(), n});
        });
    } catch (const km::EHttpError& e) {
        got.error = e.what();
    }
    got.body = target.str();
    return got;
}

// The most any window between two progress reports carried beyond what
// the cap allows for the window's time.
int64_t WorstExcess(const std::vector<TProgress>& progress, int64_t bytesPerSecond) {
    int64_t worst = 0;
    for (size_t i = 0; i < progress.size(); ++i) {
        for (size_t j = i + 1; j < progress.size(); ++j) {
            const double seconds =
                std::chrono::duration<double>(progress[j].at - progress[i].at).count();
            const auto allowed =
                static_cast<int64_t>(seconds * static_cast<double>(bytesPerSecond));
            worst = std::max(worst, progress[j].count - progress[i].count - allowed);
        }
    }
    return worst;
}

TEST(HttpClientNetwork, TheCapHoldsFromTheFirstByteDirectAndThroughARealProxy) {
    constexpr int64_t kCap = 256 * 1024;
    const std::string body = Body(384 * 1024 + 17);
    kmtest::TestHttpServer server;
    server.Route("/package.zip", [&body](const httplib::Request&, httplib::Response& response) {
        response.set_content(body, "application/zip");
    });
    const kmtest::SquidProxy squid;
    for (const bool throughSquid : {false, true}) {
        SCOPED_TRACE(throughSquid ? "through squid" : "direct");
        if (throughSquid && !squid.Available()) {
            GTEST_SKIP() << squid.Problem();
        }
        auto config = std::make_unique<km::THttpConfig>();
        config->MaxBytesPerSecond = kCap;
        config->Proxy = throughSquid ? squid.Url() : "";
        const TGot got = Get(server.Url("/package.zip"), std::move(config));
        ASSERT_EQ(got.error, "");
        ASSERT_EQ(got.body, body);
        ASSERT_FALSE(got.progress.empty());
        EXPECT_EQ(got.progress.back().count, static_cast<int64_t>(body.size()));
        // No stretch of the transfer, the first bytes' included, passed more
        // than the cap allows for its time, give or take one block.
        EXPECT_LE(WorstExcess(got.progress, kCap), kBlock);
        if (throughSquid) {
            EXPECT_NE(squid.AccessLog().find("/package.zip"), std::string::npos)
                << squid.AccessLog();
        }
    }
}

// A failure through a proxy names it (without the credentials its address
// may carry); one without a proxy names none.
TEST(HttpClientNetwork, AFailureThroughAProxyNamesTheProxy) {
    const kmtest::RefusingPort deadProxy;
    const kmtest::RefusingPort deadServer;
    const kmtest::SquidProxy squid;
    const std::string dead = "127.0.0.1:" + std::to_string(deadProxy.Port());
    const struct {
        const char* name;
        std::string proxy;
        std::string named;  // "" for none
    } cases[] = {
        {"direct", "", ""},
        {"a proxy that is down", "http://practice:s3cret@" + dead, "http://" + dead},
        {"squid, whose way on is down", squid.Url(), squid.Url()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.proxy == squid.Url() && !squid.Available()) {
            GTEST_SKIP() << squid.Problem();
        }
        auto config = std::make_unique<km::THttpConfig>();
        config->Proxy = c.proxy;
        const TGot got =
            Get("http://127.0.0.1:" + std::to_string(deadServer.Port()) + "/configinfo.xml",
                std::move(config));
        ASSERT_NE(got.error, "");
        const size_t through = got.error.find(" (through the proxy ");
        if (c.named.empty()) {
            EXPECT_EQ(through, std::string::npos) << got.error;
        } else {
            EXPECT_NE(got.error.find(" (through the proxy " + c.named + ")"), std::string::npos)
                << got.error;
        }
        EXPECT_EQ(got.error.find("s3cret"), std::string::npos) << got.error;
    }
}

// A stop request ends a transfer while the cap holds its first block back:
// nothing of the block is written. Without a turn for the progress callback
// during the wait, the block would be written first.
TEST(HttpClientNetwork, AStopEndsATransferTheCapHoldsBack) {
    const std::string body = Body(64 * 1024);
    kmtest::TestHttpServer server;
    server.Route("/package.zip", [&body](const httplib::Request&, httplib::Response& response) {
        response.set_content(body, "application/zip");
    });
    auto config = std::make_unique<km::THttpConfig>();
    config->MaxBytesPerSecond = 1024;
    std::atomic<bool> terminated{false};
    std::vector<int64_t> counts;
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        terminated = true;
    });
    std::ostringstream target;
    EXPECT_THROW(km::HttpGetToStream(server.Url("/package.zip"), &target, std::move(config),
                                     [&](void*, km::TWorkMode, int64_t count) {
                                         counts.push_back(count);
                                         if (terminated) {
                                             throw km::EAbort();
                                         }
                                     }),
                 km::EAbort);
    stopper.join();
    EXPECT_EQ(target.str().size(), 0u);
    ASSERT_FALSE(counts.empty());
    EXPECT_EQ(counts.back(), 0);
}

}  // namespace
