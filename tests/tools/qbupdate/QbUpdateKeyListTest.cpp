// The real qbupdate program built with root keys instead of online keys:
// it takes the keys that sign descriptors from the vendor's key list, walks
// that list's versions, and refuses what the attacks of a hostile server or
// a stolen key bring.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "KeyListWriter.h"
#include "Publisher.h"
#include "QbUpdateRunner.h"
#include "Watch.h"
#include "common/crypto/Crypto.h"
#include "common/registry/KmRegistry.h"
#include "quorbel/descriptor/Rollout.h"
#include "quorbel/integrity/KeyList.h"
#include "quorbel/integrity/PublishedTime.h"
#include "quorbel/model/Product.h"
#include "support/FileTree.h"
#include "support/Sandbox.h"
#include "support/TestHttpServer.h"

namespace {

namespace fs = std::filesystem;
using kmtest::MakeTree;
using kmtest::ReadTextFile;
using qbtest::RunQbUpdate;
using qbtest::TExit;

constexpr const char* kProject = qb::kInstallerProject;

std::string RootPem(const char* name) {
    return ReadTextFile(fs::path(QB_TEST_ROOT_KEYS) / name);
}

std::string Said(const TExit& exit) {
    return exit.out + exit.err;
}

class QbUpdateKeyListTest : public ::testing::Test {
  protected:
    void SetUp() override {
        km::SetRegistryRoot(qb::kProductRegistryKey);
        MakeTree(sandbox.Root() / "install", {{"app.bin", "v1"}});
        MakeTree(sandbox.Root() / "data/config", {{"dev/d.txt", "old"}});
        ASSERT_TRUE(km::WriteRegString("InstallDir", (sandbox.Root() / "install").string(),
                                       qb::kProductRegistryKey));
        ASSERT_TRUE(km::WriteRegString("DatabaseDir", (sandbox.Root() / "data").string(),
                                       qb::kProductRegistryKey));
        server.emplace(kmtest::TTestServerOptions{.port = QBUPDATE_PORT});
        server->ServeDirectory(sandbox.Root() / "server", "/");
        fs::create_directories(ProjectDir());
    }
    fs::path ProjectDir() const { return sandbox.Root() / "server/qbdata" / kProject; }
    std::string PatchDate() {
        return km::ReadRegString(std::string("lastconfigupdate.") + kProject + ".patch", "-",
                                 qb::kProductRegistryKey);
    }
    int64_t TrustedVersion() {
        const std::optional<std::string> text = km::DecodeBase64Strict(
            km::ReadRegString(std::string("keylist.") + kProject, "", qb::kProductRegistryKey));
        const std::optional<qb::TKeyList> list = text ? qb::ParseKeyList(*text) : std::nullopt;
        return list ? list->Version : 0;
    }

    // The next version as the holders of both roots write it.
    void NextKeys(const std::vector<const km::TEd25519Key*>& online, int threshold,
                  bool fastForward = false) {
        qbpublish::TKeyListOptions options;
        options.RootKeyPems = {rootA.Pem(), rootB.Pem()};
        for (const km::TEd25519Key* key : online) {
            options.Online.push_back(key->PublicKey());
        }
        options.Threshold = threshold;
        options.RootThreshold = 2;
        options.FastForward = fastForward;
        qbpublish::WriteNextKeyList(ProjectDir().string(), options);
    }
    // A list written by hand as file (0: keys.json), signed by signers.
    void PutList(int64_t file, const qb::TKeyList& list,
                 const std::vector<const km::TEd25519Key*>& signers,
                 const std::string& padding = "") {
        const std::string text = qb::KeyListText(list) + padding;
        std::string signatures;
        for (const km::TEd25519Key* key : signers) {
            signatures += km::EncodeBase64(key->Sign(text)) + "\n";
        }
        MakeTree(ProjectDir(),
                 {{qb::KeyListName(file), text}, {qb::KeyListName(file) + ".sig", signatures}});
    }
    qb::TKeyList List(int64_t version, const std::vector<const km::TEd25519Key*>& roots,
                      const std::string& expires = "2099-01-01T00:00:00Z") const {
        qb::TKeyList list;
        list.Version = version;
        list.Expires = expires;
        list.Online = {k1.PublicKey()};
        list.Threshold = 1;
        for (const km::TEd25519Key* root : roots) {
            list.Root.push_back(root->PublicKey());
        }
        list.RootThreshold = static_cast<int>(list.Root.size());
        return list;
    }
    // A patch release signed by signers (the first's alone in ".sig"),
    // whatever the key list names.
    void Publish(const std::string& date, const std::vector<const km::TEd25519Key*>& signers,
                 const std::function<void(qbpublish::TPublishOptions&)>& change = {}) {
        const fs::path source = sandbox.Root() / ("source-" + date);
        MakeTree(source, {{"patch/app.bin", "v" + date}});
        qbpublish::TPublishOptions options;
        options.SourceDir = source.string();
        options.OutDir = ProjectDir().string();
        options.Date = date;
        options.SignKeyPem = signers.front()->Pem();
        for (size_t i = 1; i < signers.size(); ++i) {
            options.MoreSignKeyPems.push_back(signers[i]->Pem());
        }
        if (change) {
            change(options);
        }
        // Signed as told, even by keys the key list does not name (which
        // qbpublish refuses): what products do with such a release is the
        // point here, as if it had been signed elsewhere.
        const fs::path list = ProjectDir() / qb::KeyListName(0);
        const fs::path aside = sandbox.Root() / "keys.json.aside";
        const bool hidden = fs::exists(list);
        if (hidden) {
            fs::rename(list, aside);
        }
        qbpublish::Publish(options);
        if (hidden) {
            fs::rename(aside, list);
        }
    }

    kmtest::Sandbox sandbox;
    std::optional<kmtest::TestHttpServer> server;
    const km::TEd25519Key rootA = km::TEd25519Key::FromPem(RootPem("TEST-ONLY-root-a.pem"));
    const km::TEd25519Key rootB = km::TEd25519Key::FromPem(RootPem("TEST-ONLY-root-b.pem"));
    const km::TEd25519Key stranger = km::TEd25519Key::Generate();
    const km::TEd25519Key k1 = km::TEd25519Key::Generate();
    const km::TEd25519Key k2 = km::TEd25519Key::Generate();
    const km::TEd25519Key k3 = km::TEd25519Key::Generate();
};

// Without a key list nothing is accepted; with one, its online key signs;
// a new list replaces that key for every product without a new build, and
// what the removed key signed, new or replayed, is refused.
TEST_F(QbUpdateKeyListTest, AVendorRotatesAnOnlineKeyAndEveryProductFollows) {
    Publish("20261201", {&k1});
    TExit run = RunQbUpdate({});
    EXPECT_EQ(run.code, 3) << Said(run);
    EXPECT_NE(Said(run).find("There is no trusted key list"), std::string::npos) << Said(run);
    EXPECT_EQ(PatchDate(), "-");

    NextKeys({&k1}, 1);
    run = RunQbUpdate({});
    EXPECT_EQ(run.code, 0) << Said(run);
    EXPECT_EQ(PatchDate(), "20261201");
    EXPECT_EQ(TrustedVersion(), 1);
    const TExit version = RunQbUpdate({"--version"});
    EXPECT_NE(version.out.find("key-list version 1, expires "), std::string::npos) << version.out;
    EXPECT_NE(version.out.find("threshold 1 of 1\n"), std::string::npos) << version.out;
    EXPECT_NE(version.out.find("online " + km::EncodeBase64(k1.PublicKey()) + " " +
                               qb::KeyFingerprint(k1.PublicKey()) + "\n"),
              std::string::npos)
        << version.out;
    EXPECT_NE(version.out.find("root " + km::EncodeBase64(rootA.PublicKey()) + " " +
                               qb::KeyFingerprint(rootA.PublicKey()) + "\n"),
              std::string::npos)
        << version.out;
    const std::string oldDescriptor = ReadTextFile(ProjectDir() / "configinfo.xml");
    const std::string oldSignature = ReadTextFile(ProjectDir() / "configinfo.xml.sig");

    NextKeys({&k2}, 1);
    Publish("20261202", {&k1});
    run = RunQbUpdate({});
    EXPECT_EQ(run.code, 3) << Said(run);
    EXPECT_NE(Said(run).find("signature"), std::string::npos) << Said(run);
    EXPECT_EQ(PatchDate(), "20261201");
    EXPECT_EQ(TrustedVersion(), 2);

    Publish("20261203", {&k2});
    run = RunQbUpdate({});
    EXPECT_EQ(run.code, 0) << Said(run);
    EXPECT_EQ(PatchDate(), "20261203");

    MakeTree(ProjectDir(),
             {{"configinfo.xml", oldDescriptor}, {"configinfo.xml.sig", oldSignature}});
    run = RunQbUpdate({});
    EXPECT_EQ(run.code, 3) << Said(run);
    EXPECT_EQ(PatchDate(), "20261203");
}

// A key that signed a time far ahead holds every product at it; a new key
// list lifts that only when it says fast-forward and the keys it keeps could
// not sign alone (else what they signed before could be replayed).
TEST_F(QbUpdateKeyListTest, OnlyAFastForwardListForgetsATimeSignedAhead) {
    NextKeys({&k1}, 1);
    Publish("20261201", {&k1}, [](qbpublish::TPublishOptions& options) {
        options.Now = std::chrono::system_clock::now() + std::chrono::hours(20);
        options.Published = qb::PublishedTimeOf(options.Now);
    });
    ASSERT_EQ(RunQbUpdate({}).code, 0);
    ASSERT_EQ(PatchDate(), "20261201");

    NextKeys({&k2}, 1);
    Publish("20261202", {&k2});
    TExit run = RunQbUpdate({});
    EXPECT_EQ(run.code, 3) << Said(run);
    EXPECT_NE(Said(run).find("older than the last one accepted"), std::string::npos) << Said(run);
    EXPECT_EQ(PatchDate(), "20261201");

    NextKeys({&k2, &k1}, 1, true);  // keeps a key that can sign alone
    run = RunQbUpdate({});
    EXPECT_EQ(run.code, 3) << Said(run);
    EXPECT_EQ(PatchDate(), "20261201");

    NextKeys({&k3}, 1, true);
    Publish("20261203", {&k3});
    run = RunQbUpdate({});
    EXPECT_EQ(run.code, 0) << Said(run);
    EXPECT_EQ(PatchDate(), "20261203");
}

// Each attack on the key list is refused with its own text, the product
// keeps the newest list it trusts, and what that list accepts still installs.
TEST_F(QbUpdateKeyListTest, AttacksOnTheKeyListAreRefusedAndTheTrustedListStays) {
    struct TCase {
        const char* name;
        std::function<void()> attack;
        const char* said;
        int64_t trusted;
    };
    const std::vector<TCase> cases = {
        {"rolled back",
         [&] {
             PutList(2, List(2, {&rootA, &rootB}), {&rootA, &rootB});
             PutList(0, List(2, {&rootA, &rootB}), {&rootA, &rootB});
             ASSERT_EQ(RunQbUpdate({}).code, 0);
             PutList(0, List(1, {&rootA, &rootB}), {&rootA, &rootB});
         },
         "has version 1, older than the expected version 2", 2},
        {"a version skipped",
         [&] {
             PutList(2, List(3, {&rootA, &rootB}), {&rootA, &rootB});
             PutList(0, List(3, {&rootA, &rootB}), {&rootA, &rootB});
         },
         "keys.2.json has version 3 and so skips version 2", 1},
        {"an intermediate list signed by the wrong keys",
         [&] {
             PutList(2, List(2, {&rootA, &rootB}), {&rootA, &stranger});
             PutList(0, List(3, {&rootA, &rootB}), {&rootA, &rootB});
         },
         "keys.2.json is not signed by enough root keys", 1},
        {"new roots that the old ones never signed",
         [&] { PutList(0, List(2, {&stranger}), {&stranger}); },
         "keys.json is not signed by enough root keys", 1},
        {"one root signing twice",
         [&] {
             PutList(0, List(2, {&rootA, &rootB}), {&rootA, &rootA});
         },
         "keys.json is not signed by enough root keys", 1},
        {"an oversized list",
         [&] {
             PutList(0, List(2, {&rootA, &rootB}), {&rootA, &rootB},
                     std::string(qb::kMaxKeyListBytes, ' '));
         },
         "keys.json is too large", 1},
        {"another list of the trusted version",
         [&] {
             qb::TKeyList other = List(1, {&rootA, &rootB});
             other.Online.push_back(stranger.PublicKey());
             PutList(0, other, {&rootA, &rootB});
         },
         "keys.json differs from the trusted version 1", 1},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(ProjectDir());
        fs::create_directories(ProjectDir());
        km::WriteRegString(std::string("keylist.") + kProject, "", qb::kProductRegistryKey);
        km::WriteRegString(std::string("lastdescriptor.") + kProject, "", qb::kProductRegistryKey);
        km::WriteRegString(std::string("lastconfigupdate.") + kProject + ".patch", "",
                           qb::kProductRegistryKey);
        NextKeys({&k1}, 1);
        Publish("20261201", {&k1});
        ASSERT_EQ(RunQbUpdate({}).code, 0);
        ASSERT_EQ(TrustedVersion(), 1);
        c.attack();
        Publish("20261202", {&k1});
        const TExit run = RunQbUpdate({});
        EXPECT_EQ(run.code, 0) << Said(run);
        EXPECT_NE(Said(run).find(c.said), std::string::npos) << Said(run);
        EXPECT_EQ(TrustedVersion(), c.trusted);
        EXPECT_EQ(PatchDate(), "20261202");
    }
}

// A newest list that expired leaves no list to judge by: a frozen key list
// cannot keep a stolen key in use.
TEST_F(QbUpdateKeyListTest, AnExpiredKeyListAcceptsNoDescriptor) {
    PutList(1, List(1, {&rootA, &rootB}), {&rootA, &rootB});
    PutList(0, List(2, {&rootA, &rootB}, "2020-01-01T00:00:00Z"), {&rootA, &rootB});
    Publish("20261201", {&k1});
    const TExit run = RunQbUpdate({});
    EXPECT_EQ(run.code, 3) << Said(run);
    EXPECT_NE(Said(run).find("The key list (version 2) has expired (2020-01-01T00:00:00Z)"),
              std::string::npos)
        << Said(run);
    EXPECT_EQ(PatchDate(), "-");
}

// A server that offers endless versions gets a bounded walk each run; the
// product goes on from where it got to.
TEST_F(QbUpdateKeyListTest, MoreThan256RotationsAreWalkedAcrossRuns) {
    constexpr int64_t kNewest = 300;
    for (int64_t version = 1; version <= kNewest; ++version) {
        PutList(version == kNewest ? 0 : version, List(version, {&rootA, &rootB}),
                {&rootA, &rootB});
    }
    Publish("20261201", {&k1});
    TExit run = RunQbUpdate({});
    EXPECT_EQ(run.code, 0) << Said(run);
    EXPECT_NE(Said(run).find("more than 256 versions ahead; version 256 is trusted now"),
              std::string::npos)
        << Said(run);
    EXPECT_EQ(TrustedVersion(), 256);
    run = RunQbUpdate({});
    EXPECT_EQ(run.code, 0) << Said(run);
    EXPECT_EQ(TrustedVersion(), kNewest);
}

// The descriptor needs the list's threshold of distinct online keys and an
// expiry that has not passed.
TEST_F(QbUpdateKeyListTest, DescriptorsNeedTheListsThresholdAndAnExpiry) {
    NextKeys({&k1, &k2, &k3}, 2);
    struct TCase {
        const char* name;
        std::function<void()> publish;
        const char* said;
    };
    const std::vector<TCase> cases = {
        {"a key the list does not name",
         [&] {
             Publish("20261201", {&k1, &stranger});
         },
         "signed by 1 of the 2 keys needed"},
        {"one key signing twice",
         [&] {
             Publish("20261201", {&k1, &k2});
             const std::string descriptor = ReadTextFile(ProjectDir() / "configinfo.xml");
             const std::string once = km::EncodeBase64(k1.Sign(descriptor)) + "\n";
             MakeTree(ProjectDir(), {{"configinfo.xml.sigs", once + once}});
         },
         "signed by 1 of the 2 keys needed"},
        {"an expired descriptor",
         [&] {
             Publish("20261201", {&k1, &k2}, [](qbpublish::TPublishOptions& options) {
                 options.Now = std::chrono::system_clock::now() - std::chrono::hours(24 * 10);
                 options.Published = qb::PublishedTimeOf(options.Now);
                 options.ExpiresDays = 1;
             });
         },
         "has expired"},
        {"waves edited after signing",
         [&] {
             Publish("20261201", {&k1, &k2}, [](qbpublish::TPublishOptions& options) {
                 options.Rollouts["patch"] = {true, false, "2026-12-01T00:00:00Z",
                                              *qb::ParseWaves("1@300d")};
             });
             std::string descriptor = ReadTextFile(ProjectDir() / "configinfo.xml");
             const size_t waves = descriptor.find("1@300d");
             ASSERT_NE(waves, std::string::npos);
             descriptor.replace(waves, 6, "100@0m");
             MakeTree(ProjectDir(), {{"configinfo.xml", descriptor}});
         },
         "signature of the update"},
        {"a descriptor without expiry",
         [&] {
             Publish("20261201", {&k1, &k2});
             std::string descriptor = ReadTextFile(ProjectDir() / "configinfo.xml");
             const size_t start = descriptor.find("<expires>");
             const size_t end = descriptor.find("</expires>");
             ASSERT_NE(start, std::string::npos);
             descriptor.erase(start, end + 10 - start);
             MakeTree(ProjectDir(),
                      {{"configinfo.xml", descriptor},
                       {"configinfo.xml.sigs", km::EncodeBase64(k1.Sign(descriptor)) + "\n" +
                                                   km::EncodeBase64(k2.Sign(descriptor)) + "\n"}});
         },
         "names no expiry"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        c.publish();
        const TExit run = RunQbUpdate({});
        EXPECT_EQ(run.code, 3) << Said(run);
        EXPECT_NE(Said(run).find(c.said), std::string::npos) << Said(run);
        EXPECT_EQ(PatchDate(), "-");
    }
    Publish("20261201", {&k1, &k3});
    const TExit run = RunQbUpdate({});
    EXPECT_EQ(run.code, 0) << Said(run);
    EXPECT_EQ(PatchDate(), "20261201");
}

// The watch halts a release that fails too often with the keys the key
// list names; a build that trusts only its roots takes the halt, and what
// watch refuses to sign with (a key the list dropped) never reaches it.
TEST_F(QbUpdateKeyListTest, AHaltTheWatchSignsIsTakenByARootedBuild) {
    NextKeys({&k1}, 1);
    Publish("20261202", {&k1}, [](qbpublish::TPublishOptions& options) {
        options.Rollouts["patch"] = {true, false, "2026-12-01T00:00:00Z",
                                     *qb::ParseWaves("1@300d")};
    });
    const fs::path log = sandbox.Root() / "access.log";
    std::string lines;
    for (int i = 0; i < 30; ++i) {
        lines += "203.0.113.7 - - [02/Dec/2026:08:00:00 +0000] \"GET /report/" +
                 std::string(kProject) + "/patch/20261202/" +
                 (i % 3 == 0 ? "rolled-back" : "installed") +
                 "?wave=0 HTTP/1.1\" 404 153 \"-\" \"QbOnlineUpdater\"\n";
    }
    MakeTree(sandbox.Root(), {{"access.log", lines}});
    qbpublish::TWatchOptions watch;
    watch.OutDir = ProjectDir().string();
    watch.Logs = {log.string()};
    watch.StateFile = (sandbox.Root() / "watch.json").string();
    watch.SignKeyPem = k2.Pem();
    EXPECT_THROW(qbpublish::Watch(watch), qbpublish::EPublishError);  // a key the list lacks
    EXPECT_EQ(ReadTextFile(ProjectDir() / "configinfo.xml").find("<halted/>"), std::string::npos);
    watch.SignKeyPem = k1.Pem();
    const qbpublish::TWatchResult result = qbpublish::Watch(watch);
    ASSERT_EQ(result.Halted, std::vector<std::string>{"patch 20261202"});
    const TExit run = RunQbUpdate({});
    EXPECT_EQ(run.code, 0) << Said(run);
    EXPECT_NE(run.out.find("patch: not yet 20261202: halted by the vendor"), std::string::npos)
        << Said(run);
    EXPECT_EQ(PatchDate(), "-");
}

// Offline media carry the key list: a workstation that trusts none yet
// walks it from the media as from the server.
TEST_F(QbUpdateKeyListTest, OfflineMediaCarryTheKeyList) {
    NextKeys({&k1}, 1);
    NextKeys({&k2}, 1);
    Publish("20261201", {&k2});
    const fs::path stick = sandbox.Root() / "stick";
    const TExit exported = RunQbUpdate({"--export", stick.string()});
    ASSERT_EQ(exported.code, 0) << Said(exported);
    server.reset();
    km::WriteRegString(std::string("keylist.") + kProject, "", qb::kProductRegistryKey);
    const TExit offline = RunQbUpdate({"--from", stick.string()});
    EXPECT_EQ(offline.code, 0) << Said(offline);
    EXPECT_EQ(PatchDate(), "20261201");
    EXPECT_EQ(TrustedVersion(), 2);
}

}  // namespace
