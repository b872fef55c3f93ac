// The network as a practice has it: a proxy the administrator names in the
// machine's settings (with credentials from a file nobody else controls) and a
// bandwidth cap, through a real squid. Without them every request goes
// direct, whatever the environment's proxy variables say.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Publisher.h"
#include "QbUpdateRunner.h"
#include "quorbel/model/Product.h"
#include "support/FileTree.h"
#include "support/RefusingPort.h"
#include "support/Sandbox.h"
#include "support/SquidProxy.h"
#include "support/TestHttpServer.h"
#include "support/TrustedBase.h"

namespace {

namespace fs = std::filesystem;
using kmtest::MakeTree;
using qbtest::TExit;

class QbUpdateNetworkTest : public ::testing::Test {
  protected:
    void SetUp() override {
        server.emplace(kmtest::TTestServerOptions{.port = QBUPDATE_PORT});
        server->ServeDirectory(sandbox.Root() / "server", "/");
        const fs::path source = sandbox.Root() / "source";
        MakeTree(source, {{"patch/app.bin", "v2"}});
        qbpublish::TPublishOptions options;
        options.SourceDir = source.string();
        options.OutDir = (sandbox.Root() / "server/qbdata" / qb::kInstallerProject).string();
        options.Date = "20261210";
        qbpublish::Publish(options);
    }
    TExit RunOn(const std::string& station,
                const std::vector<std::pair<std::string, std::string>>& values,
                std::vector<std::string> args = {"--no-follow-up"}) {
        return qbtest::RunOnWorkstation(sandbox.Root() / station, sandbox.Root() / station / "data",
                                        args, values);
    }
    std::string Installed(const std::string& station) const {
        return kmtest::ReadTextFile(sandbox.Root() / station / "install/app.bin");
    }

    kmtest::Sandbox sandbox;
    std::optional<kmtest::TestHttpServer> server;
};

TEST_F(QbUpdateNetworkTest, RequestsGoThroughTheNamedProxyOrDirect) {
    const kmtest::SquidProxy proxy;
    if (!proxy.Available()) {
        GTEST_SKIP() << proxy.Problem();
    }
    // The environment's proxy is never taken: only the administrator's.
    const kmtest::ScopedEnv environmentProxy("http_proxy", proxy.Url());
    const TExit direct = RunOn("direct", {});
    ASSERT_EQ(direct.code, 0) << direct.out << direct.err;
    EXPECT_EQ(Installed("direct"), "v2");
    EXPECT_EQ(proxy.AccessLog().find("/qbdata/"), std::string::npos) << proxy.AccessLog();

    const TExit proxied = RunOn("proxied", {{"Proxy", proxy.Url()}, {"MaxRateKB", "100000"}});
    ASSERT_EQ(proxied.code, 0) << proxied.out << proxied.err;
    EXPECT_EQ(Installed("proxied"), "v2");
    const std::string log = proxy.AccessLog();
    EXPECT_NE(log.find("/configinfo.xml"), std::string::npos) << log;
    EXPECT_NE(log.find("/patch.zip"), std::string::npos) << log;
}

// A failure through the proxy names the proxy, whether the proxy itself is
// down or the way on from it; --debug names the cap the downloads are held
// to.
TEST_F(QbUpdateNetworkTest, AFailureThroughTheProxyNamesItAndTheDebugLogNamesTheCap) {
    const kmtest::SquidProxy squid;
    if (!squid.Available()) {
        GTEST_SKIP() << squid.Problem();
    }
    const TExit capped = RunOn("capped", {{"Proxy", squid.Url()}, {"MaxRateKB", "2048"}},
                               {"--no-follow-up", "--debug"});
    ASSERT_EQ(capped.code, 0) << capped.out << capped.err;
    EXPECT_NE(capped.err.find("held to 2048 KiB a second from its first byte (MaxRateKB)"),
              std::string::npos)
        << capped.err;
    const TExit direct = RunOn("uncapped", {}, {"--no-follow-up", "--debug"});
    EXPECT_EQ(direct.err.find("KiB a second"), std::string::npos) << direct.err;

    const kmtest::RefusingPort deadProxy;
    const std::string dead = "http://127.0.0.1:" + std::to_string(deadProxy.Port());
    const TExit throughDead = RunOn("dead proxy", {{"Proxy", dead}});
    EXPECT_EQ(throughDead.code, 3) << throughDead.out << throughDead.err;
    EXPECT_NE(throughDead.out.find("(through the proxy " + dead + ")"), std::string::npos)
        << throughDead.out;
    // The vendor's server gone: squid answers, and the text says it was squid.
    server.reset();
    const TExit serverDown = RunOn("server down", {{"Proxy", squid.Url()}});
    EXPECT_EQ(serverDown.code, 3) << serverDown.out << serverDown.err;
    EXPECT_NE(serverDown.out.find("(through the proxy " + squid.Url() + ")"), std::string::npos)
        << serverDown.out;
}

// A proxy that asks for credentials: without them the run fails and says
// why; with a file only root or the running account may have put there and
// may read, it goes through. Any other file is not used (the proxy refuses
// the run), and --debug says why: one others could read, one reached through
// a link at its name or on its way, one in a folder others may write.
TEST_F(QbUpdateNetworkTest, ProxyCredentialsComeFromAFileNobodyElseControls) {
    const kmtest::SquidProxy proxy({.Credentials = "practice:s3cret"});
    if (!proxy.Available()) {
        GTEST_SKIP() << proxy.Problem();
    }
    std::string why;
    const fs::path base = kmtest::TrustedBase(why);
    if (base.empty()) {
        GTEST_SKIP() << "the build tree is no place for a credentials file: " << why;
    }
    const kmtest::TempDir dir(base);
    const fs::path own = dir.Path() / "own";
    kmtest::WriteTextFile(own / "credentials", "practice:s3cret\n");
    fs::permissions(own / "credentials", fs::perms::owner_read | fs::perms::owner_write);
    kmtest::WriteTextFile(own / "readable", "practice:s3cret\n");
    fs::permissions(own / "readable", fs::perms::owner_read | fs::perms::others_read);
    fs::create_symlink(own / "credentials", own / "link");
    fs::create_directory_symlink(own, dir.Path() / "linked");
    kmtest::WriteTextFile(dir.Path() / "open/credentials", "practice:s3cret\n");
    fs::permissions(dir.Path() / "open/credentials",
                    fs::perms::owner_read | fs::perms::owner_write);
    fs::permissions(dir.Path() / "open", fs::perms::all);
    const struct {
        const char* station;
        std::string file;  // "" for none
        int code;
        const char* why;  // in the debug log
    } cases[] = {
        {"none", "", 3, ""},
        {"readable by others", (own / "readable").string(), 3, "mode 0600 or 0400"},
        {"a link", (own / "link").string(), 3, "/own/link is a link"},
        {"through a link", (dir.Path() / "linked/credentials").string(), 3, "/linked is a link"},
        {"in an open folder", (dir.Path() / "open/credentials").string(), 3,
         "/open may be written by other accounts"},
        {"nobody else's", (own / "credentials").string(), 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.station);
        std::vector<std::pair<std::string, std::string>> values{{"Proxy", proxy.Url()}};
        if (!c.file.empty()) {
            values.emplace_back("ProxyCredentialsFile", c.file);
        }
        const TExit run = RunOn(c.station, values, {"--no-follow-up", "--debug"});
        EXPECT_EQ(run.code, c.code) << run.out << run.err;
        if (c.code != 0) {
            EXPECT_NE(run.out.find("407"), std::string::npos) << run.out;
        } else {
            EXPECT_EQ(Installed(c.station), "v2");
        }
        if (*c.why != 0) {
            EXPECT_NE(run.err.find("the proxy credentials file " + c.file), std::string::npos)
                << run.err;
            EXPECT_NE(run.err.find(c.why), std::string::npos) << run.err;
        }
    }
}

}  // namespace
