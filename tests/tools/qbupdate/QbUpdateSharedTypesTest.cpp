// The practice is one product: its workstations (each with its own
// installation folder, machine hive and temporary folder) share one data
// folder, and what lives there (dev, partner) is decided, kept, checked and
// taken back once, for the practice, with the real qbupdate program.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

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
using qbtest::FieldOf;
using qbtest::TExit;

bool Has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

class QbUpdateSharedTypesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        km::SetRegistryRoot(qb::kProductRegistryKey);
        server.emplace(kmtest::TTestServerOptions{.port = QBUPDATE_PORT});
        server->ServeDirectory(sandbox.Root() / "server", "/");
    }
    fs::path ProjectDir() const { return sandbox.Root() / "server/qbdata" / qb::kInstallerProject; }
    fs::path SharedData() const { return sandbox.Root() / "data"; }
    fs::path Config() const { return SharedData() / "config"; }
    fs::path Install(const std::string& station) const {
        return sandbox.Root() / station / "install";
    }
    std::string DevText() const { return kmtest::ReadTextFile(Config() / "dev/d.txt"); }

    // A release of date: dev's d.txt says dev, the patch's app.bin says app
    // and brings the product's check, which fails where dev says BROKEN.
    // channel: the channel's own descriptor ("" the common one).
    void Publish(const std::string& date, const std::string& dev, const std::string& app,
                 const std::string& channel = {}) {
        const fs::path source = sandbox.Root() / ("source-" + date + channel);
        fs::remove_all(source);
        MakeTree(source, {{"dev/d.txt", dev},
                          {"patch/app.bin", app},
                          {"patch/check.sh",
                           "#!/bin/sh\nif grep -q BROKEN \"$1/config/dev/d.txt\"; then\n"
                           "  echo broken; exit 3\nfi\n"}});
        fs::permissions(source / "patch/check.sh", fs::perms(0755));
        qbpublish::TPublishOptions options;
        options.SourceDir = source.string();
        // A channel's packages lie in a folder of their own, which its
        // descriptor names.
        options.OutDir = (channel.empty() ? ProjectDir() : ProjectDir() / channel).string();
        if (!channel.empty()) {
            options.BaseUrl = "http://127.0.0.1:" + std::to_string(QBUPDATE_PORT) + "/qbdata/" +
                              qb::kInstallerProject + "/" + channel;
        }
        options.Date = date;
        options.Check.Program = "check.sh";
        options.Check.Params = SharedData().string();
        options.Check.TimeoutSeconds = 20;
        qbpublish::Publish(options);
        if (!channel.empty()) {
            fs::copy_file(fs::path(options.OutDir) / "configinfo.xml",
                          ProjectDir() / ("configinfo." + channel + ".xml"),
                          fs::copy_options::overwrite_existing);
        }
    }

    TExit RunOn(const std::string& station, const std::vector<std::string>& args,
                const std::vector<std::pair<std::string, std::string>>& values = {}) {
        return qbtest::RunOnWorkstation(sandbox.Root() / station, SharedData(), args, values);
    }

    // Deletes the discards set aside in the shared folder, however deep, one
    // folder at a time from the bottom (a walk with a descriptor per level
    // would run out of them).
    void RemoveSetAside() {
        for (const auto& entry : fs::directory_iterator(Config())) {
            if (entry.path().filename().string().find(".~qbaside") == std::string::npos) {
                continue;
            }
            std::vector<fs::path> levels{entry.path()};
            while (fs::is_directory(levels.back() / "d")) {
                levels.push_back(levels.back() / "d");
            }
            for (auto level = levels.rbegin(); level != levels.rend(); ++level) {
                fs::remove_all(*level);
            }
        }
    }

    kmtest::Sandbox sandbox;
    std::optional<kmtest::TestHttpServer> server;
};

// ws1 installs a release that keeps the one before it; the other
// workstations find it in the shared folder and install nothing of dev
// again, so the version kept is still the one before. A rollback by hand
// on ws1 puts it back for the practice, and no workstation installs the
// release taken back; where what stands in the folder or what is kept is
// not what the record says, nothing moves and the text says why.
TEST_F(QbUpdateSharedTypesTest, ARollbackActsForThePracticeAndNeverReportsWhatIsNotOnDisk) {
    Publish("20261214", "dev 14", "app 14");
    for (const char* station : {"ws1", "ws2", "ws3"}) {
        ASSERT_EQ(RunOn(station, {"--no-follow-up"}).code, 0) << station;
    }
    Publish("20261215", "dev 15", "app 15");
    const TExit first = RunOn("ws1", {"--no-follow-up"});
    ASSERT_EQ(first.code, 0) << first.out << first.err;
    ASSERT_EQ(DevText(), "dev 15");
    for (const char* station : {"ws2", "ws3"}) {
        const TExit run = RunOn(station, {"--json", "--no-follow-up"});
        ASSERT_EQ(run.code, 0) << run.out << run.err;
        // The practice's folder holds the release: nothing of dev moves.
        EXPECT_EQ(FieldOf(run.out, "dev", "outcome"), "current") << run.out;
        EXPECT_EQ(FieldOf(run.out, "dev", "date"), "20261215") << run.out;
        EXPECT_EQ(kmtest::ReadTextFile(Install(station) / "app.bin"), "app 15");
    }

    const TExit status = RunOn("ws2", {"--status"});
    EXPECT_TRUE(Has(status.out, "dev (practice): 20261215, installed by ")) << status.out;
    EXPECT_TRUE(Has(status.out, "previous version 20261214 kept")) << status.out;

    const TExit rollback = RunOn("ws1", {"--rollback", "dev"});
    ASSERT_EQ(rollback.code, 0) << rollback.out << rollback.err;
    EXPECT_EQ(rollback.out, "dev: 20261215 rolled back, 20261214 restored\n");
    EXPECT_EQ(DevText(), "dev 14");

    // Every workstation has the version put back, and none installs the
    // release taken back.
    for (const char* station : {"ws2", "ws3", "ws1"}) {
        const TExit run = RunOn(station, {"--json", "--no-follow-up"});
        ASSERT_EQ(run.code, 0) << run.out << run.err;
        // The release on offer is the one taken back: never called current.
        EXPECT_EQ(FieldOf(run.out, "dev", "outcome"), "taken-back") << station << run.out;
        EXPECT_EQ(FieldOf(run.out, "dev", "date"), "20261214") << station << run.out;
        EXPECT_EQ(DevText(), "dev 14") << station;
    }
    const TExit practice = RunOn("ws3", {"--practice-status"});
    EXPECT_TRUE(Has(practice.out, "20261215 taken back (")) << practice.out;

    // What stands in the folder is not what the record says (another hand
    // changed it): nothing moves, the dates and bans stay.
    Publish("20261216", "dev 16", "app 16");
    ASSERT_EQ(RunOn("ws1", {"--no-follow-up"}).code, 0);
    ASSERT_EQ(DevText(), "dev 16");
    kmtest::WriteTextFile(Config() / "dev/d.txt", "dev 16, edited");
    const TExit changed = RunOn("ws1", {"--rollback", "dev"});
    EXPECT_EQ(changed.code, 1) << changed.out << changed.err;
    EXPECT_TRUE(Has(changed.out, "dev no longer holds release 20261216 as ")) << changed.out;
    EXPECT_TRUE(Has(changed.out, "nothing was taken back")) << changed.out;
    EXPECT_EQ(DevText(), "dev 16, edited");
    EXPECT_TRUE(fs::exists(Config() / "~qbkept.dev"));

    // The kept version is not what was kept: the same.
    kmtest::WriteTextFile(Config() / "~qbkept.dev/d.txt", "planted");
    const TExit planted = RunOn("ws2", {"--rollback", "dev"});
    EXPECT_EQ(planted.code, 1) << planted.out << planted.err;
    EXPECT_TRUE(Has(planted.out, "The version of dev kept as 20261214 is no longer as it was"))
        << planted.out;
    EXPECT_EQ(DevText(), "dev 16, edited");
}

// What the machine's settings decide for a type of the practice is said,
// never half-applied; the practice's controls decide it for every
// workstation.
TEST_F(QbUpdateSharedTypesTest, ThePracticeHoldsDefersAndChoosesTheChannelOfItsTypes) {
    Publish("20261220", "dev 20", "app 20");
    for (const char* station : {"ws1", "ws2", "ws3"}) {
        ASSERT_EQ(RunOn(station, {"--no-follow-up"}).code, 0) << station;
    }

    const TExit machineHold = RunOn("ws2", {"--hold", "dev"});
    EXPECT_EQ(machineHold.code, 2);
    EXPECT_TRUE(Has(machineHold.err, "dev is the practice's: use --practice hold dev"))
        << machineHold.err;
    const TExit hold = RunOn("ws2", {"--practice", "hold", "dev"});
    ASSERT_EQ(hold.code, 0) << hold.err;
    EXPECT_EQ(hold.out, "dev: held for the practice\n");

    Publish("20261222", "dev 22", "app 22");
    TExit run = RunOn("ws1", {"--json", "--no-follow-up"});
    ASSERT_EQ(run.code, 0) << run.out << run.err;
    EXPECT_TRUE(Has(run.out, "{\"type\":\"dev\",\"outcome\":\"held\"")) << run.out;
    EXPECT_EQ(DevText(), "dev 20");
    EXPECT_EQ(kmtest::ReadTextFile(Install("ws1") / "app.bin"), "app 22");
    const TExit practice = RunOn("ws1", {"--practice-status"});
    EXPECT_TRUE(Has(practice.out, "dev (practice): 20261220, installed by ")) << practice.out;
    EXPECT_TRUE(Has(practice.out, "; held for the practice")) << practice.out;

    ASSERT_EQ(RunOn("ws1", {"--practice", "unhold", "dev"}).code, 0);
    // A machine's deferral names dev: said, and not applied.
    {
        const kmtest::ScopedEnv registry("KM_REGISTRY_DIR",
                                         (sandbox.Root() / "ws3/registry").string());
        ASSERT_TRUE(km::WriteRegString("DeferDays", "3", qb::kProductRegistryKey));
    }
    run = RunOn("ws3", {"--json", "--no-follow-up"});
    ASSERT_EQ(run.code, 0) << run.out << run.err;
    EXPECT_TRUE(Has(run.err,
                    "dev is the practice's: use --practice (this machine's DeferDays "
                    "does not apply to it)"))
        << run.err;
    EXPECT_TRUE(Has(run.out, "{\"type\":\"dev\",\"outcome\":\"installed\"")) << run.out;
    EXPECT_EQ(DevText(), "dev 22");

    // A machine on the beta channel takes its own patch from there, the
    // practice's dev from the common descriptor until the practice says.
    Publish("20261223", "beta dev 23", "beta app 23", "beta");
    run = RunOn("ws4", {"--json", "--no-follow-up"}, {{"UpdateChannel", "beta"}});
    ASSERT_EQ(run.code, 0) << run.out << run.err;
    EXPECT_EQ(kmtest::ReadTextFile(Install("ws4") / "app.bin"), "beta app 23");
    EXPECT_EQ(DevText(), "dev 22");
    EXPECT_TRUE(Has(run.err, "this machine's UpdateChannel does not apply")) << run.err;
    ASSERT_EQ(RunOn("ws4", {"--practice", "channel", "beta", "dev"}).code, 0);
    run = RunOn("ws1", {"--json", "--no-follow-up"});
    ASSERT_EQ(run.code, 0) << run.out << run.err;
    EXPECT_EQ(DevText(), "beta dev 23");
    // ws1's own patch stays on the common descriptor.
    EXPECT_EQ(kmtest::ReadTextFile(Install("ws1") / "app.bin"), "app 22");
}

// A release taken back stays out of the practice until an administrator
// allows it again; the next run then installs it as usual.
TEST_F(QbUpdateSharedTypesTest, ATakenBackReleaseIsAllowedAgain) {
    Publish("20261230", "dev 30", "app 30");
    ASSERT_EQ(RunOn("ws1", {"--no-follow-up"}).code, 0);
    Publish("20261231", "BROKEN dev 31", "app 31");
    TExit run = RunOn("ws1", {"--no-follow-up"});
    EXPECT_EQ(run.code, 1) << run.out << run.err;
    EXPECT_EQ(DevText(), "dev 30");
    run = RunOn("ws2", {"--json", "--no-follow-up"});
    EXPECT_EQ(FieldOf(run.out, "dev", "outcome"), "taken-back") << run.out;
    EXPECT_EQ(qbtest::TypeIn(run.out, "dev")["takenBack"].value("practice", false), true)
        << run.out;
    EXPECT_EQ(DevText(), "dev 30");

    const TExit wrong = RunOn("ws2", {"--allow", "dev", "20991231"});
    EXPECT_EQ(wrong.code, 1);
    EXPECT_TRUE(Has(wrong.err, "dev: 20991231 is not taken back")) << wrong.err;
    const TExit allow = RunOn("ws2", {"--allow", "dev", "20261231"});
    ASSERT_EQ(allow.code, 0) << allow.err;
    EXPECT_EQ(allow.out, "dev: 20261231 allowed again for the practice\n");
    // Allowed, the release is offered again: the vendor's fixed package
    // under its date installs.
    Publish("20261231", "dev 31, fixed", "app 31");
    run = RunOn("ws3", {"--json", "--no-follow-up"});
    ASSERT_EQ(run.code, 0) << run.out << run.err;
    EXPECT_EQ(DevText(), "dev 31, fixed");
}

// What a product user plants in the shared set-up never makes a rollback
// unfinishable nor report what is not on disk: a discard too deep to delete
// is set aside, a kept version swapped for a link or another folder, or a
// patch backup renamed away, refuses the rollback with nothing moved; the
// next release installs.
TEST_F(QbUpdateSharedTypesTest, NothingAProductUserPlantsBlocksAnUpdate) {
    Publish("20261201", "dev 1", "app 1");
    ASSERT_EQ(RunOn("ws1", {"--no-follow-up"}).code, 0);
    Publish("20261202", "dev 2", "app 2");
    ASSERT_EQ(RunOn("ws1", {"--no-follow-up"}).code, 0);

    // A backup of the patch renamed away: refused, nothing moves.
    fs::rename(Install("ws1") / ".~qbkept", Install("ws1") / "moved");
    TExit run = RunOn("ws1", {"--rollback", "patch"});
    EXPECT_EQ(run.code, 1) << run.out << run.err;
    EXPECT_TRUE(Has(run.out, "The version of patch kept as 20261201")) << run.out;
    EXPECT_EQ(kmtest::ReadTextFile(Install("ws1") / "app.bin"), "app 2");
    fs::rename(Install("ws1") / "moved", Install("ws1") / ".~qbkept");

    // A discard deeper than a walk of descriptors can go: set aside.
    fs::path deep = Config() / "~qbdiscard.dev";
    fs::create_directories(deep);
    for (int i = 0; i < 1500; ++i) {
        ASSERT_EQ(::mkdirat(AT_FDCWD, (deep / "d").c_str(), 0755) == 0 || errno == EEXIST, true);
        deep /= "d";
        if (deep.string().size() > 3000) {
            // Deeper through a descriptor: paths stop at PATH_MAX.
            break;
        }
    }
    run = RunOn("ws1", {"--rollback", "dev"});
    ASSERT_EQ(run.code, 0) << run.out << run.err;
    EXPECT_EQ(DevText(), "dev 1");

    // A link where the kept version stands is never taken for it.
    Publish("20261203", "dev 3", "app 3");
    ASSERT_EQ(RunOn("ws1", {"--no-follow-up"}).code, 0);
    ASSERT_TRUE(fs::exists(Config() / "~qbkept.dev"));
    fs::remove_all(Config() / "~qbkept.dev");
    fs::create_directory_symlink(sandbox.Root() / "elsewhere", Config() / "~qbkept.dev");
    run = RunOn("ws2", {"--rollback", "dev"});
    EXPECT_EQ(run.code, 1) << run.out << run.err;
    EXPECT_EQ(DevText(), "dev 3");

    // The next release installs on every workstation.
    RemoveSetAside();
    Publish("20261204", "dev 4", "app 4");
    for (const char* station : {"ws1", "ws2"}) {
        run = RunOn(station, {"--no-follow-up"});
        EXPECT_EQ(run.code, 0) << station << run.out << run.err;
        EXPECT_EQ(kmtest::ReadTextFile(Install(station) / "app.bin"), "app 4");
    }
    EXPECT_EQ(DevText(), "dev 4");
}

}  // namespace
