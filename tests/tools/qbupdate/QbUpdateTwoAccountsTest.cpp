// One workstation, two accounts: the nightly service (root) and a desktop
// user of the product's group, as README sets them up: the data folder and
// the installation folder belong to root and the product's group, 2775;
// each account records its dates in its own settings (root in the machine's,
// the user where it may write). Each account's run after the other's
// installs the next release, and the folders each makes let the other
// replace them.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "Publisher.h"
#include "QbUpdateRunner.h"
#include "common/registry/KmRegistry.h"
#include "quorbel/model/Product.h"
#include "support/FileTree.h"
#include "support/Sandbox.h"
#include "support/TestHttpServer.h"

namespace {

namespace fs = std::filesystem;
using kmtest::MakeTree;
using kmtest::ReadTree;
using kmtest::Tree;
using qbtest::TExit;

// "nobody" and its group "nogroup" stand for the desktop user and the
// product's group.
constexpr uid_t kUser = 65534;
constexpr gid_t kGroup = 65534;

mode_t ModeOf(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

class QbUpdateTwoAccountsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "needs root to run as another account";
        }
        // The user reaches the sandbox as it reaches /opt and /srv.
        fs::permissions(sandbox.Root(), fs::perms::owner_all | fs::perms::group_read |
                                            fs::perms::group_exec | fs::perms::others_read |
                                            fs::perms::others_exec);
        for (const fs::path& shared : {Data(), Install()}) {
            fs::create_directories(shared);
            ASSERT_EQ(::chown(shared.c_str(), 0, kGroup), 0);
            ASSERT_EQ(::chmod(shared.c_str(), 02775), 0);
        }
        MakeTree(Install(), {{"app.bin", "v1"}});
        for (const char* account : {"root", "user"}) {
            const fs::path home = sandbox.Root() / account;
            fs::create_directories(home / "registry");
            fs::create_directories(home / "tmp");
            const kmtest::ScopedEnv registry("KM_REGISTRY_DIR", (home / "registry").string());
            ASSERT_TRUE(
                km::WriteRegString("InstallDir", Install().string(), qb::kProductRegistryKey));
            ASSERT_TRUE(
                km::WriteRegString("DatabaseDir", Data().string(), qb::kProductRegistryKey));
            if (std::string(account) == "user") {
                for (const auto& entry : fs::recursive_directory_iterator(home)) {
                    ASSERT_EQ(::lchown(entry.path().c_str(), kUser, kGroup), 0);
                }
                ASSERT_EQ(::chown(home.c_str(), kUser, kGroup), 0);
            }
        }
        server.emplace(kmtest::TTestServerOptions{.port = QBUPDATE_PORT});
        server->ServeDirectory(sandbox.Root() / "server", "/");
    }
    fs::path Data() const { return sandbox.Root() / "srv/data"; }
    fs::path Install() const { return sandbox.Root() / "opt/product"; }

    void Publish(int release) {
        const fs::path source = sandbox.Root() / ("source" + std::to_string(release));
        const std::string v = "v" + std::to_string(release);
        MakeTree(source, {{"dev/d.txt", "dev " + v},
                          {"dev/forms/f" + std::to_string(release) + ".txt", v},
                          {"partner/p.txt", "partner " + v},
                          {"patch/app.bin", v},
                          {"patch/lib" + std::to_string(release) + "/x.so", v}});
        qbpublish::TPublishOptions options;
        options.SourceDir = source.string();
        options.OutDir = (sandbox.Root() / "server/qbdata" / qb::kInstallerProject).string();
        options.Date = "2026121" + std::to_string(release);
        qbpublish::Publish(options);
    }
    // A release whose patch holds app.bin, checked by the installation's
    // bin/selftest.
    void PublishChecked(const std::string& date, const std::string& app) {
        const fs::path source = sandbox.Root() / ("source" + date);
        MakeTree(source, {{"patch/app.bin", app}});
        qbpublish::TPublishOptions options;
        options.SourceDir = source.string();
        options.OutDir = (sandbox.Root() / "server/qbdata" / qb::kInstallerProject).string();
        options.Date = date;
        options.Check = {"bin/selftest", "", 20};
        qbpublish::Publish(options);
    }
    // The machine value CheckUser of root's settings.
    void SetCheckUser(const std::string& name) {
        const kmtest::ScopedEnv registry("KM_REGISTRY_DIR",
                                         (sandbox.Root() / "root/registry").string());
        EXPECT_TRUE(km::WriteRegString("CheckUser", name, qb::kProductRegistryKey));
    }
    TExit RunAs(const std::string& account) {
        const fs::path home = sandbox.Root() / account;
        const kmtest::ScopedEnv registry("KM_REGISTRY_DIR", (home / "registry").string());
        const kmtest::ScopedEnv tmp("TMPDIR", (home / "tmp").string());
        const kmtest::ScopedEnv homeDir("HOME", home.string());
        return account == "root" ? qbtest::RunQbUpdate({"--no-follow-up"})
                                 : qbtest::RunQbUpdateAs(kUser, kGroup, {"--no-follow-up"});
    }

    kmtest::Sandbox sandbox;
    std::optional<kmtest::TestHttpServer> server;
};

TEST_F(QbUpdateTwoAccountsTest, EachAccountsRunAfterTheOthersInstallsTheNextRelease) {
    int release = 0;
    for (const char* account : {"root", "user", "root", "user"}) {
        SCOPED_TRACE(account);
        Publish(++release);
        const std::string v = "v" + std::to_string(release);
        const TExit run = RunAs(account);
        ASSERT_EQ(run.code, 0) << run.out << run.err;
        EXPECT_EQ(ReadTree(Data() / "config/dev"),
                  (Tree{{"d.txt", "dev " + v},
                        {"forms", "/"},
                        {"forms/f" + std::to_string(release) + ".txt", v}}));
        EXPECT_EQ(kmtest::ReadTextFile(Install() / "app.bin"), v);
        EXPECT_EQ(kmtest::ReadTextFile(Install() / ("lib" + std::to_string(release)) / "x.so"), v);
        // What either account made, the other may replace: the folders are
        // the product group's, as the folder they were made in.
        for (const fs::path& folder :
             {Data() / "config", Data() / "config/dev", Data() / "config/dev/forms",
              Data() / "config/partner", Install() / ("lib" + std::to_string(release))}) {
            EXPECT_EQ(ModeOf(folder), 02775u) << folder;
        }
        // Files never let the group write.
        EXPECT_EQ(ModeOf(Data() / "config/dev/d.txt") & 022, 0u);
    }
}

// Root's nightly run in the shared set-up: the installation folder's group
// may change the check, so root runs it as CheckUser ("nobody" unless
// set), never as root, and a release it fails on is taken back. A
// CheckUser without an account starts nothing; naming root leaves the
// check unrun.
TEST_F(QbUpdateTwoAccountsTest, RootRunsTheCheckAsAnotherAccountAndTakesAFailingReleaseBack) {
    kmtest::WriteTextFile(Install() / "bin/selftest",
                          "#!/bin/sh\n"
                          "[ \"$(id -u)\" = 65534 ] || { echo \"runs as $(id -u)\"; exit 9; }\n"
                          "if grep -q BROKEN \"$QB_INSTALL_DIR/app.bin\"; then\n"
                          "  echo \"app.bin says BROKEN\"; exit 3\nfi\n");
    fs::permissions(Install() / "bin/selftest", fs::perms(0755));
    struct TCase {
        const char* checkUser;
        const char* says;
        int code;
        bool installed;
    } const cases[] = {
        {"", "self-check: passed\n", 0, true},
        {"qb-no-such-account",
         "could not be started: no account is called qb-no-such-account (CheckUser)\n", 1, false},
        {"root", "self-check: not run: ", 0, true},
    };
    int release = 0;
    std::string installed = "v1";
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.checkUser);
        SetCheckUser(c.checkUser);
        const std::string app = "good " + std::to_string(++release);
        PublishChecked("2026121" + std::to_string(release), app);
        const TExit run = RunAs("root");
        EXPECT_EQ(run.code, c.code) << run.out << run.err;
        EXPECT_NE(run.out.find(c.says), std::string::npos) << run.out;
        installed = c.installed ? app : installed;
        EXPECT_EQ(kmtest::ReadTextFile(Install() / "app.bin"), installed);
    }

    SetCheckUser("");
    PublishChecked("2026121" + std::to_string(++release), "BROKEN");
    const TExit run = RunAs("root");
    EXPECT_EQ(run.code, 1) << run.out << run.err;
    EXPECT_NE(run.out.find("patch: rolled back (-11): The update was taken back: the product's "
                           "self-check failed (status 3). app.bin says BROKEN\n"),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("self-check of the version put back: passed\n"), std::string::npos)
        << run.out;
    EXPECT_EQ(kmtest::ReadTextFile(Install() / "app.bin"), installed);
}

}  // namespace
