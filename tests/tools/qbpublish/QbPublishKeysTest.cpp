// The vendor's keys over the years: a ceremony with a spare root survives
// the loss of any one root, keys are named by one fingerprint everywhere,
// and a key the key list dropped signs nothing any more.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "QbPublishRunner.h"
#include "support/FileTree.h"
#include "support/Sandbox.h"

namespace {

namespace fs = std::filesystem;
using qbtest::TPublishExit;

class QbPublishKeysTest : public ::testing::Test {
  protected:
    TPublishExit Run(const std::vector<std::string>& args) {
        return qbtest::RunQbPublish(args, dir.Path());
    }
    // A new key's file, its public key line and its fingerprint.
    struct TKey {
        std::string File;
        std::string Line;
        std::string Print;
    };
    TKey NewKey(const std::string& name) {
        TKey key{(dir.Path() / (name + ".pem")).string(), "", ""};
        const TPublishExit made = Run({"keygen", key.File});
        EXPECT_EQ(made.code, 0) << made.err;
        key.Line = made.out.substr(0, made.out.find('\n'));
        const TPublishExit print = Run({"pubkey", key.File, "--fingerprint"});
        EXPECT_EQ(print.code, 0) << print.err;
        key.Print = print.out.substr(0, print.out.find('\n'));
        return key;
    }
    std::string Out() const { return (dir.Path() / "out").string(); }
    void SetUp() override {
        fs::create_directories(Out());
        fs::create_directories(dir.Path() / "alone");
    }
    TPublishExit PublishWith(const TKey& key) {
        return Run(
            {"--date", "D1", "--sign-key", key.File, (dir.Path() / "source").string(), Out()});
    }
    // verify as a build pinning roots A, B and C, two of them needed.
    TPublishExit VerifyAsBuild(const std::vector<const TKey*>& roots) {
        std::vector<std::string> args{"verify", Out(), "--root-threshold", "2"};
        for (const TKey* root : roots) {
            args.insert(args.end(), {"--root", root->Line});
        }
        return Run(args);
    }

    kmtest::TempDir dir;
};

// Three roots in version 1, two of them signing; root A is lost, B and C
// write version 2 with a new spare D; a build pinned to A, B and C walks to
// it. Without the spare, keys warns that no root can be lost.
TEST_F(QbPublishKeysTest, ACeremonyWithASpareRootSurvivesTheLossOfOne) {
    kmtest::MakeTree(dir.Path() / "source", {{"patch/app.bin", "v1"}});
    const TKey a = NewKey("root-a");
    const TKey b = NewKey("root-b");
    const TKey c = NewKey("root-c");
    const TKey d = NewKey("root-d");
    const TKey online = NewKey("online");
    ASSERT_EQ(a.Print.size(), 16u);
    ASSERT_NE(a.Print, b.Print);

    const std::string alone = (dir.Path() / "alone").string();
    const TPublishExit twoOfTwo =
        Run({"keys", "--root-key", a.File, "--root-key", b.File, "--root-threshold", "2",
             "--online", online.Line, "--threshold", "1", alone});
    EXPECT_EQ(twoOfTwo.code, 0) << twoOfTwo.err;
    EXPECT_EQ(twoOfTwo.err, "qbpublish: warning: roots 2 of 2: losing either needs a new build\n");

    const TPublishExit first =
        Run({"keys", "--root-key", a.File, "--root-key", b.File, "--root", c.Line,
             "--root-threshold", "2", "--online", online.Line, "--threshold", "1", Out()});
    ASSERT_EQ(first.code, 0) << first.err;
    EXPECT_NE(first.out.find("roots 2 of 3: " + a.Print + ", " + b.Print + ", " + c.Print + "\n"),
              std::string::npos)
        << first.out;
    EXPECT_EQ(first.err, "");
    ASSERT_EQ(PublishWith(online).code, 0);
    TPublishExit verified = VerifyAsBuild({&a, &b, &c});
    EXPECT_EQ(verified.code, 0) << verified.out;
    EXPECT_NE(verified.out.find("roots 2 of 3 (" + a.Print + ", " + b.Print + ", " + c.Print + ")"),
              std::string::npos)
        << verified.out;
    EXPECT_NE(verified.out.find("configinfo.xml.sig: signed by " + online.Print), std::string::npos)
        << verified.out;

    // A is lost: B and C are enough of version 1's roots, and of version 2's.
    fs::remove(a.File);
    const TPublishExit second =
        Run({"keys", "--root-key", b.File, "--root-key", c.File, "--root", d.Line,
             "--root-threshold", "2", "--online", online.Line, "--threshold", "1", Out()});
    ASSERT_EQ(second.code, 0) << second.err;
    EXPECT_NE(second.out.find("roots 2 of 3: " + b.Print + ", " + c.Print + ", " + d.Print),
              std::string::npos)
        << second.out;
    verified = VerifyAsBuild({&a, &b, &c});
    EXPECT_EQ(verified.code, 0) << verified.out;
    EXPECT_NE(verified.out.find("ok   key list version 2:"), std::string::npos) << verified.out;
    // One root alone is never enough.
    const TPublishExit oneRoot =
        Run({"keys", "--root-key", b.File, "--root", c.Line, "--root", d.Line, "--root-threshold",
             "2", "--online", online.Line, "--threshold", "1", Out()});
    EXPECT_EQ(oneRoot.code, 1) << oneRoot.out;
    EXPECT_FALSE(fs::exists(fs::path(Out()) / "keys.3.json"));
}

// After a key list that drops a key, publishing, resign and the release
// settings refuse it and name the keys the list names; the key it names
// signs, from the settings too; status and verify name it.
TEST_F(QbPublishKeysTest, AKeyTheListDroppedSignsNothing) {
    kmtest::MakeTree(dir.Path() / "source", {{"patch/app.bin", "v1"}});
    const TKey root = NewKey("root");
    const TKey old = NewKey("old");
    const TKey fresh = NewKey("fresh");
    const auto keys = [&](const TKey& online) {
        return Run(
            {"keys", "--root-key", root.File, "--online", online.Line, "--threshold", "1", Out()});
    };
    ASSERT_EQ(keys(old).code, 0);
    ASSERT_EQ(PublishWith(old).code, 0);
    ASSERT_EQ(keys(fresh).code, 0);
    const std::string before = kmtest::ReadTextFile(fs::path(Out()) / "configinfo.xml");
    const std::string settings = (dir.Path() / "release.settings").string();
    kmtest::MakeTree(dir.Path(), {{"release.settings", "sign-key = " + old.File + "\n"}});

    const std::vector<std::vector<std::string>> refused = {
        {"--date", "D2", "--sign-key", old.File, (dir.Path() / "source").string(), Out()},
        {"--date", "D2", "--settings", settings, (dir.Path() / "source").string(), Out()},
        {"resign", Out(), "--sign-key", old.File},
        {"resign", Out(), "--settings", settings},
    };
    for (const std::vector<std::string>& args : refused) {
        SCOPED_TRACE(args[2]);
        const TPublishExit run = Run(args);
        EXPECT_EQ(run.code, 1) << run.out;
        EXPECT_NE(run.err.find("The signing key " + old.Print +
                               " is not one the newest key list names: key list version 2"),
                  std::string::npos)
            << run.err;
        EXPECT_NE(run.err.find("names the online keys " + fresh.Print), std::string::npos)
            << run.err;
        EXPECT_EQ(kmtest::ReadTextFile(fs::path(Out()) / "configinfo.xml"), before);
    }

    kmtest::MakeTree(dir.Path(), {{"release.settings", "sign-key = " + fresh.File + "\n"}});
    const TPublishExit resigned = Run({"resign", Out(), "--settings", settings});
    EXPECT_EQ(resigned.code, 0) << resigned.err;
    const TPublishExit status = Run({"status", Out()});
    EXPECT_EQ(status.code, 0) << status.err;
    EXPECT_NE(status.out.find("key list version 2, expires "), std::string::npos) << status.out;
    EXPECT_NE(status.out.find("  online " + fresh.Print + ", 1 must sign\n"), std::string::npos)
        << status.out;
    EXPECT_NE(status.out.find("  roots 1 of 1: " + root.Print + "\n"), std::string::npos)
        << status.out;
    EXPECT_NE(status.out.find("signatures 1, by " + fresh.Print + "\n"), std::string::npos)
        << status.out;
    const TPublishExit verified = Run({"verify", Out(), "--root", root.Line});
    EXPECT_EQ(verified.code, 0) << verified.out;
}

// status names each type's date, waves and where they stand, the critical
// mark, the halt and the deltas; --json says the same to a program.
TEST_F(QbPublishKeysTest, StatusShowsAReleaseAsItStands) {
    const fs::path first = dir.Path() / "first";
    const fs::path second = dir.Path() / "source";
    // A program-like file that deflates badly, changed in one place.
    std::string program;
    for (uint32_t x = 1; program.size() < 200000;) {
        x = x * 1103515245 + 12345;
        program += static_cast<char>(x >> 24);
    }
    std::string changed = program;
    changed[1000] ^= 1;
    kmtest::MakeTree(
        first, {{"patch/app.bin", program}, {"dev/d.txt", "dev 1"}, {"partner/p.txt", "p 1"}});
    kmtest::MakeTree(
        second, {{"patch/app.bin", changed}, {"dev/d.txt", "dev 2"}, {"partner/p.txt", "p 2"}});
    const TKey key = NewKey("vendor");
    ASSERT_EQ(Run({"--date", "D1", "--sign-key", key.File, first.string(), Out()}).code, 0);
    const TPublishExit published =
        Run({"--date", "D2", "--sign-key", key.File, "--delta-base", "D1=" + first.string(),
             "--rollout", "patch=10@0m,100@30d", "--critical", "dev", second.string(), Out()});
    ASSERT_EQ(published.code, 0) << published.err;
    const TPublishExit halted =
        Run({"--halt", "partner", "--sign-key", key.File, second.string(), Out()});
    ASSERT_EQ(halted.code, 0) << halted.err;
    const TPublishExit status = Run({"status", Out()});
    ASSERT_EQ(status.code, 0) << status.err;
    EXPECT_NE(status.out.find("patch D2 ("), std::string::npos) << status.out;
    EXPECT_NE(status.out.find("waves 10@0m,100@30d from "), std::string::npos) << status.out;
    EXPECT_NE(status.out.find(": 10 % now, 100 % at "), std::string::npos) << status.out;
    EXPECT_NE(status.out.find("partner D2 ("), std::string::npos) << status.out;
    EXPECT_NE(status.out.find(" bytes), HALTED\n"), std::string::npos) << status.out;
    EXPECT_NE(status.out.find("  delta from D1 ("), std::string::npos) << status.out;
    EXPECT_NE(status.out.find(", no waves, critical\n"), std::string::npos) << status.out;
    EXPECT_NE(status.out.find("key list: none\nsignatures 1\n"), std::string::npos) << status.out;

    const TPublishExit json = Run({"status", Out(), "--json"});
    ASSERT_EQ(json.code, 0) << json.err;
    const nlohmann::json doc = nlohmann::json::parse(json.out);
    ASSERT_EQ(doc["types"].size(), 3u);
    std::map<std::string, nlohmann::json> types;
    for (const nlohmann::json& type : doc["types"]) {
        types[type["type"].get<std::string>()] = type;
    }
    EXPECT_EQ(types["patch"]["date"], "D2");
    EXPECT_EQ(types["patch"]["rollout"]["percentNow"], 10);
    EXPECT_EQ(types["patch"]["rollout"]["nextPercent"], 100);
    EXPECT_EQ(types["partner"]["rollout"]["halted"], true);
    EXPECT_EQ(types["patch"]["rollout"]["halted"], false);
    EXPECT_EQ(types["dev"]["critical"], true);
    EXPECT_EQ(types["patch"]["deltas"][0]["base"], "D1");
    EXPECT_FALSE(doc["expires"].get<std::string>().empty());
}

}  // namespace
