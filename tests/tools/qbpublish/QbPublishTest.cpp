// The real qbpublish program as a vendor meets it: keys, publishing,
// checking a published folder, settings kept between releases.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "QbPublishRunner.h"
#include "common/crypto/Crypto.h"
#include "support/FileTree.h"
#include "support/Sandbox.h"
#include "support/TestHttpServer.h"

namespace {

namespace fs = std::filesystem;
using kmtest::MakeTree;

using TExit = qbtest::TPublishExit;

TExit RunQbPublish(const std::vector<std::string>& args, const fs::path& scratch) {
    return qbtest::RunQbPublish(args, scratch);
}

class QbPublishTest : public ::testing::Test {
  protected:
    void SetUp() override {
        MakeTree(
            Source(),
            {{"dev/d.txt", "dev 1"}, {"patch/app.bin", "v1"}, {"install/setup.sh", "#!/bin/sh\n"}});
        key = RunQbPublish({"keygen", Key().string()}, dir.Path());
        ASSERT_EQ(key.code, 0) << key.err;
        publicLine = key.out.substr(0, key.out.find('\n'));
    }
    fs::path Source() const { return dir.Path() / "source"; }
    fs::path Out() const { return dir.Path() / "out"; }
    fs::path Key() const { return dir.Path() / "vendor.pem"; }
    TExit Run(std::vector<std::string> args) { return RunQbPublish(args, dir.Path()); }
    TExit Publish(std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {"--date", "D1", "--sign-key", Key().string()};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(Source().string());
        args.push_back(Out().string());
        return Run(args);
    }
    std::string Descriptor() const { return kmtest::ReadTextFile(Out() / "configinfo.xml"); }

    kmtest::TempDir dir;
    TExit key;
    std::string publicLine;
};

TEST_F(QbPublishTest, KeysAndTheirLines) {
    EXPECT_EQ(publicLine.size(), 44u) << key.out;
    const TExit again = Run({"pubkey", Key().string()});
    EXPECT_EQ(again.code, 0) << again.err;
    EXPECT_EQ(again.out, publicLine + "\n");
    EXPECT_NE(Run({"keygen", Key().string()}).code, 0);  // never over an existing key
    EXPECT_NE(Run({"pubkey", (dir.Path() / "missing.pem").string()}).code, 0);
}

// A published time ahead of the clock would make products refuse every
// correct release after it: refused, unless it is within minutes.
TEST_F(QbPublishTest, APublishedTimeAheadOfTheClockIsRefused) {
    const TExit ahead = Publish({"--published", "2030-01-01T00:00:00Z"});
    EXPECT_EQ(ahead.code, 1);
    EXPECT_NE(ahead.err.find("ahead of this machine's clock"), std::string::npos) << ahead.err;
    EXPECT_FALSE(fs::exists(Out() / "configinfo.xml"));
    const TExit now = Publish();
    EXPECT_EQ(now.code, 0) << now.err;
    // The way back for products that took a wrong time once.
    const TExit supersede = Publish({"--supersede", "2030-01-01T00:00:00Z"});
    EXPECT_EQ(supersede.code, 0) << supersede.err;
    EXPECT_NE(Descriptor().find("<supersedes>2030-01-01T00:00:00Z</supersedes>"),
              std::string::npos);
}

// verify finds what an upload or an edit broke.
TEST_F(QbPublishTest, VerifyCatchesWhatWasEdited) {
    ASSERT_EQ(Publish().code, 0);
    const TExit good = Run({"verify", Out().string(), "--key", publicLine});
    EXPECT_EQ(good.code, 0) << good.out << good.err;
    EXPECT_NE(good.out.find("ok   dev package dev.zip"), std::string::npos) << good.out;
    // The SPKI form openssl prints is taken too.
    const std::string spki =
        km::EncodeBase64(std::string("\x30\x2a\x30\x05\x06\x03\x2b\x65\x70\x03\x21\x00", 12) +
                         *km::DecodeBase64Strict(publicLine));
    EXPECT_EQ(Run({"verify", Out().string(), "--key", spki}).code, 0);

    const std::string descriptor = Descriptor();
    const std::string package = kmtest::ReadTextFile(Out() / "patch.zip");
    struct TCase {
        const char* name;
        std::function<void()> edit;
        const char* says;
        bool withKey;
    };
    const TCase cases[] = {
        {"an edited descriptor",
         [&] {
             std::string edited = descriptor;
             edited.replace(edited.find("<date>D1"), 8, "<date>D9");
             kmtest::WriteTextFile(Out() / "configinfo.xml", edited);
         },
         "configinfo.xml.sig: not made by a given key", true},
        {"an edited package",
         [&] {
             std::string edited = package;
             edited[edited.size() / 2] ^= 1;
             kmtest::WriteTextFile(Out() / "patch.zip", edited);
         },
         "FAIL patch package patch.zip: sha256", false},
        {"a size that does not match",
         [&] {
             std::string edited = descriptor;
             const size_t at = edited.find("<size>") + 6;
             edited.insert(at, "1");
             kmtest::WriteTextFile(Out() / "configinfo.xml", edited);
         },
         "bytes, the descriptor says", false},
        {"a missing package", [&] { fs::remove(Out() / "dev.zip"); }, "FAIL dev package dev.zip",
         false},
    };
    // The same checks of the server's copy, over HTTP.
    kmtest::TestHttpServer server;
    server.ServeDirectory(Out(), "/");
    const TExit served = Run({"verify", server.BaseUrl() + "/", "--key", publicLine});
    EXPECT_EQ(served.code, 0) << served.out << served.err;
    const std::string print = Run({"pubkey", Key().string(), "--fingerprint"}).out;
    EXPECT_NE(served.out.find(".sig: signed by " + print.substr(0, 16) + ", published "),
              std::string::npos)
        << served.out;
    for (const TCase& c : cases) {
        for (const std::string& where : {Out().string(), server.BaseUrl()}) {
            SCOPED_TRACE(std::string(c.name) + " in " + where);
            kmtest::WriteTextFile(Out() / "configinfo.xml", descriptor);
            kmtest::WriteTextFile(Out() / "patch.zip", package);
            ASSERT_EQ(Publish().code, 0);
            c.edit();
            const TExit check =
                c.withKey ? Run({"verify", where, "--key", publicLine}) : Run({"verify", where});
            EXPECT_EQ(check.code, 1) << check.out;
            EXPECT_NE(check.out.find(c.says), std::string::npos) << check.out;
        }
    }
}

// Stamps per type; a type that did not change keeps its stamp and package,
// so that no product installs it again; a stamp that cannot be meant is
// refused.
TEST_F(QbPublishTest, EachTypeHasItsStampAndAnUnchangedTypeKeepsIt) {
    MakeTree(Source(), {{"partner/p.txt", "partner 1"}});
    ASSERT_EQ(Publish().code, 0);
    const std::string patchBefore = kmtest::ReadTextFile(Out() / "patch.zip");
    const auto mtime = fs::last_write_time(Out() / "patch.zip");
    // Only dev changes; the other folders are copied anew (new file times).
    const fs::path copy = dir.Path() / "copy";
    fs::copy(Source(), copy, fs::copy_options::recursive);
    fs::remove_all(Source());
    fs::rename(copy, Source());
    MakeTree(Source(), {{"dev/d.txt", "dev 2"}});
    const TExit second = Run({"--date", "D2", "--date", "partner=P2", "--sign-key", Key().string(),
                              Source().string(), Out().string()});
    ASSERT_EQ(second.code, 0) << second.err;
    EXPECT_NE(second.out.find("(dev D2, partner P2, patch D1, install D1)"), std::string::npos)
        << second.out;
    EXPECT_NE(second.out.find("unchanged, kept with their package and date: patch install"),
              std::string::npos)
        << second.out;
    // The stamp asked for is not what those types carry: said for each.
    EXPECT_NE(second.out.find("\npatch unchanged: keeps D1\ninstall unchanged: keeps D1\n"),
              std::string::npos)
        << second.out;
    EXPECT_EQ(kmtest::ReadTextFile(Out() / "patch.zip"), patchBefore);
    EXPECT_EQ(fs::last_write_time(Out() / "patch.zip"), mtime);
    EXPECT_EQ(Run({"verify", Out().string(), "--key", publicLine}).code, 0);

    for (const std::string& wrong :
         {std::string("dev=20261210=x"), std::string("files=1"), std::string("dev="),
          std::string("a b"), std::string("20261210/1"), std::string(33, '1')}) {
        SCOPED_TRACE(wrong);
        const TExit refused = Run({"--date", wrong, Source().string(), Out().string()});
        EXPECT_EQ(refused.code, 1);
        EXPECT_NE(refused.err.find("--date takes DATE or TYPE=DATE"), std::string::npos)
            << refused.err;
    }
}

// Each type's settings: kept in the settings file in their order, shown in
// the descriptor where it carries them (never a password), a changed one
// publishing its type again though its files did not change, and an empty
// one cleared.
TEST_F(QbPublishTest, EachTypesSettingsAreKeptShownAndCleared) {
    const std::string settings = (dir.Path() / "release.conf").string();
    ASSERT_EQ(Publish({"--settings", settings, "--torun", "install=setup.sh", "--runparams",
                       "install=--quiet", "--password", "patch=SECRET"})
                  .code,
              0);
    const std::string kept = kmtest::ReadTextFile(settings);
    EXPECT_NE(kept.find("torun.install = setup.sh\nrunparams.install = --quiet\n"
                        "password.patch = SECRET\n"),
              std::string::npos)
        << kept;
    EXPECT_NE(Descriptor().find("<torun>setup.sh</torun>"), std::string::npos) << Descriptor();
    EXPECT_NE(Descriptor().find("<runparams>--quiet</runparams>"), std::string::npos);
    EXPECT_EQ(Descriptor().find("SECRET"), std::string::npos);

    const TExit changed = Run({"--date", "D2", "--sign-key", Key().string(), "--settings", settings,
                               "--runparams", "install=--loud", Source().string(), Out().string()});
    ASSERT_EQ(changed.code, 0) << changed.err;
    EXPECT_NE(changed.out.find("install D2"), std::string::npos) << changed.out;
    EXPECT_NE(Descriptor().find("<runparams>--loud</runparams>"), std::string::npos);

    ASSERT_EQ(
        Publish({"--settings", settings, "--runparams", "install=", "--password", "patch="}).code,
        0);
    const std::string cleared = kmtest::ReadTextFile(settings);
    EXPECT_EQ(cleared.find("runparams."), std::string::npos) << cleared;
    EXPECT_EQ(cleared.find("password."), std::string::npos) << cleared;
    EXPECT_NE(cleared.find("torun.install = setup.sh\n"), std::string::npos) << cleared;
    EXPECT_NE(Descriptor().find("<runparams></runparams>"), std::string::npos) << Descriptor();
}

// The settings file keeps paths absolute and the delta bases; an empty
// value clears a setting.
TEST_F(QbPublishTest, SettingsKeepAbsolutePathsAndDeltaBasesAndClear) {
    std::string manual;
    for (int i = 0; i < 3000; ++i) {
        manual += "line " + std::to_string(i) + " of the manual\n";
    }
    MakeTree(Source(), {{"dev/manual.txt", manual}});
    const fs::path release1 = dir.Path() / "release1";
    fs::copy(Source(), release1, fs::copy_options::recursive);
    MakeTree(Source(), {{"dev/manual.txt", manual + "2\n"}});
    const std::string settings = (dir.Path() / "release.conf").string();
    const fs::path cwd = fs::current_path();
    fs::current_path(dir.Path());
    const TExit first =
        Run({"--date", "D2", "--settings", settings, "--sign-key", "vendor.pem", "--delta-base",
             "D1=release1", "--mirror", "https://m.example/q", Source().string(), Out().string()});
    fs::current_path(cwd);
    ASSERT_EQ(first.code, 0) << first.err;
    const std::string kept = kmtest::ReadTextFile(settings);
    EXPECT_NE(kept.find("sign-key = " + Key().string() + "\n"), std::string::npos) << kept;
    EXPECT_NE(kept.find("delta-base = D1=" + release1.string() + "\n"), std::string::npos) << kept;

    // From another folder, without the options: the same key, the same base.
    MakeTree(Source(), {{"dev/manual.txt", manual + "3\n"}});
    const TExit second = Run({"--date", "D3", "--settings", settings, "--mirror", "",
                              Source().string(), Out().string()});
    ASSERT_EQ(second.code, 0) << second.err;
    EXPECT_TRUE(fs::exists(Out() / "configinfo.xml.sig"));
    EXPECT_NE(Descriptor().find("<base>D1</base>"), std::string::npos) << Descriptor();
    EXPECT_EQ(Descriptor().find("m.example"), std::string::npos) << Descriptor();
    EXPECT_EQ(kmtest::ReadTextFile(settings).find("mirror ="), std::string::npos);

    const TExit third = Run({"--date", "D4", "--settings", settings, "--sign-key", "",
                             "--delta-base", "", Source().string(), Out().string()});
    ASSERT_EQ(third.code, 0) << third.err;
    EXPECT_FALSE(fs::exists(Out() / "configinfo.xml.sig"));
    EXPECT_EQ(kmtest::ReadTextFile(settings).find("delta-base"), std::string::npos);
}

// The product's self-check goes into the signed descriptor, stays with the
// settings until cleared, and one outside the installation folder or with
// a time beyond the product's limit is refused.
TEST_F(QbPublishTest, TheSelfCheckIsWrittenKeptAndCleared) {
    const std::string settings = (dir.Path() / "release.conf").string();
    TExit run = Publish({"--settings", settings, "--health-check",
                         "bin/quorbel --self-test --quick", "--health-timeout", "90"});
    ASSERT_EQ(run.code, 0) << run.err;
    const std::string check =
        "<check>\n  <program>bin/quorbel</program>\n  <params>--self-test --quick</params>\n"
        "  <timeout>90</timeout>\n </check>";
    EXPECT_NE(Descriptor().find(check), std::string::npos) << Descriptor();
    EXPECT_EQ(Run({"verify", Out().string(), "--key", publicLine}).code, 0);

    MakeTree(Source(), {{"dev/d.txt", "dev 2"}});
    run = Run({"--date", "D2", "--settings", settings, Source().string(), Out().string()});
    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_NE(Descriptor().find(check), std::string::npos) << Descriptor();

    run = Run({"--date", "D3", "--settings", settings, "--health-check", "", Source().string(),
               Out().string()});
    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(Descriptor().find("<check>"), std::string::npos) << Descriptor();
    EXPECT_EQ(kmtest::ReadTextFile(settings).find("health-check"), std::string::npos);

    const struct {
        std::vector<std::string> args;
        const char* says;
    } wrong[] = {
        {{"--health-check", "/usr/bin/true"}, "relative to it"},
        {{"--health-check", "../bin/x"}, "relative to it"},
        {{"--health-check", "x", "--health-timeout", "601"}, "--health-timeout takes 1 to 600"},
        {{"--health-check", "x", "--health-timeout", "soon"}, "--health-timeout takes 1 to 600"},
        {{"--health-check", "x", "--health-timeout", "+60"}, "--health-timeout takes 1 to 600"},
        {{"--health-check", "x", "--health-timeout", "60s"}, "--health-timeout takes 1 to 600"},
    };
    for (const auto& c : wrong) {
        run = Publish(c.args);
        EXPECT_EQ(run.code, 1) << c.args[1];
        EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    }
}

// --try-check runs the check against SOURCE as the product would start it in
// its installation folder, and publishes nothing when it fails.
TEST_F(QbPublishTest, TryCheckRunsTheCheckAgainstSourceAndRefusesWhatFails) {
    const std::string check =
        "#!/bin/sh\n"
        ". \"$(dirname \"$0\")/verdict.sh\"\n"
        "grep -q BROKEN \"$QB_INSTALL_DIR/app.bin\" && { echo \"app.bin says BROKEN\"; exit 3; }\n"
        "exit 0\n";
    MakeTree(Source(), {{"patch/bin/selftest", check}, {"patch/bin/verdict.sh", "true\n"}});
    fs::permissions(Source() / "patch/bin/selftest", fs::perms(0755));
    const std::string program = (Source() / "patch/bin").string() + "/";
    const struct {
        const char* name;
        std::vector<std::string> args;
        const char* app;
        int code;
        std::string says;
    } cases[] = {
        {"passes", {"--health-check", "bin/selftest"}, "v2", 0, ""},
        {"fails",
         {"--health-check", "bin/selftest"},
         "v2 BROKEN",
         1,
         "qbpublish: the self-check failed, nothing published: " + program +
             "selftest exited with status 3: app.bin says BROKEN\n"},
        {"missing",
         {"--health-check", "bin/gone"},
         "v2",
         1,
         "qbpublish: the self-check failed, nothing published: " + program +
             "gone could not be started: "},
        {"no check", {}, "v2", 1, "qbpublish: --try-check needs a self-check (--health-check)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(Out());
        MakeTree(Source(), {{"patch/app.bin", c.app}});
        std::vector<std::string> args = c.args;
        args.push_back("--try-check");
        const TExit run = Publish(args);
        EXPECT_EQ(run.code, c.code) << run.out << run.err;
        EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
        EXPECT_EQ(fs::exists(Out() / "configinfo.xml"), c.code == 0);
    }
}

// A signed release expires (7 days unless told), resign renews it without
// touching a package, several keys sign into configinfo.xml.sigs, and verify
// says all of it.
TEST_F(QbPublishTest, ExpiryResignAndSeveralKeys) {
    const fs::path second = dir.Path() / "second.pem";
    const TExit secondKey = Run({"keygen", second.string()});
    ASSERT_EQ(secondKey.code, 0) << secondKey.err;
    const std::string secondLine = secondKey.out.substr(0, secondKey.out.find('\n'));
    TExit run = Publish({"--sign-key", second.string(), "--expires", "2"});
    ASSERT_EQ(run.code, 0) << run.err;
    const std::string expires = Descriptor().substr(Descriptor().find("<expires>") + 9, 20);
    EXPECT_EQ(expires.size(), 20u);
    EXPECT_EQ(expires.substr(10, 1) + expires.substr(19), "TZ") << Descriptor();
    const std::vector<std::string> sigs = {kmtest::ReadTextFile(Out() / "configinfo.xml.sig"),
                                           kmtest::ReadTextFile(Out() / "configinfo.xml.sigs")};
    EXPECT_EQ(sigs[1].rfind(sigs[0], 0), 0u);  // the first key's signature first
    EXPECT_EQ(std::count(sigs[1].begin(), sigs[1].end(), '\n'), 2);
    run = Run({"verify", Out().string(), "--key", publicLine, "--key", secondLine});
    EXPECT_EQ(run.code, 0) << run.out;
    EXPECT_NE(run.out.find("configinfo.xml.sigs: signed by 2 of the 2 given keys"),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("expires " + expires), std::string::npos) << run.out;

    // Renewed by one key, for 30 days: the packages stay as they were.
    const auto packageTime = fs::last_write_time(Out() / "patch.zip");
    run = Run({"resign", Out().string(), "--sign-key", Key().string(), "--expires", "30"});
    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(fs::last_write_time(Out() / "patch.zip"), packageTime);
    EXPECT_FALSE(fs::exists(Out() / "configinfo.xml.sigs"));
    EXPECT_EQ(Descriptor().find(expires), std::string::npos) << Descriptor();
    EXPECT_EQ(Run({"verify", Out().string(), "--key", publicLine}).code, 0);

    const struct {
        std::vector<std::string> args;
        const char* says;
    } wrong[] = {
        {{"resign", Out().string(), "--sign-key", Key().string(), "--expires", "0"},
         "--expires takes 1 to 366 days"},
        {{"resign", Out().string()}, "resign needs OUT and --sign-key"},
        {{"--expires", "367", "--sign-key", Key().string(), Source().string(), Out().string()},
         "--expires takes 1 to 366 days"},
        {{"resign", Out().string(), "--sign-key", Key().string(), "--expires", "+30"},
         "--expires takes 1 to 366 days, not \"+30\""},
        {{"--expires", " 30", "--sign-key", Key().string(), Source().string(), Out().string()},
         "--expires takes 1 to 366 days, not \" 30\""},
    };
    for (const auto& c : wrong) {
        run = Run(c.args);
        EXPECT_EQ(run.code, 1);
        EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    }
}

// What stays from one release to the next, and what the vendor is told.
TEST_F(QbPublishTest, SettingsStayWarningsTellAndStalePackagesGo) {
    const std::string settings = (dir.Path() / "release.conf").string();
    TExit first = Publish({"--settings", settings, "--torun", "install=setup.sh", "--base-url",
                           "https://cdn.example/quorbel"});
    ASSERT_EQ(first.code, 0) << first.err;
    EXPECT_NE(Descriptor().find("<url>https://cdn.example/quorbel/dev.zip</url>"),
              std::string::npos)
        << Descriptor();

    // The next release names neither: the settings file keeps both. Its dev
    // content changed, its date did not.
    MakeTree(Source(), {{"dev/d.txt", "dev 2"}});
    const TExit second = Publish({"--settings", settings});
    ASSERT_EQ(second.code, 0) << second.err;
    EXPECT_NE(Descriptor().find("<torun>setup.sh</torun>"), std::string::npos) << Descriptor();
    EXPECT_NE(Descriptor().find("https://cdn.example/quorbel/install.zip"), std::string::npos);
    EXPECT_NE(second.err.find("warning: dev: the content changed, but its date D1 did not"),
              std::string::npos)
        << second.err;

    // Without the settings file the follow-up program would silently go: a
    // warning says so. A type dropped from the release loses its package.
    fs::remove_all(Source() / "patch");
    const TExit third = Run({"--date", "D2", Source().string(), Out().string()});
    ASSERT_EQ(third.code, 0) << third.err;
    EXPECT_NE(third.err.find("warning: install: the follow-up program setup.sh is no longer named"),
              std::string::npos)
        << third.err;
    EXPECT_FALSE(fs::exists(Out() / "patch.zip"));
    EXPECT_FALSE(fs::exists(Out() / "configinfo.xml.sig"));  // unsigned now: no stale signature
    for (const auto& entry : fs::directory_iterator(Out())) {
        EXPECT_FALSE(entry.path().filename().string().ends_with(".new")) << entry.path();
    }
}

}  // namespace

namespace {

// --delta-base: a delta per type (but install) from each earlier release,
// signed and verified with the rest; none where it would not pay, and bases
// that cannot be meant are refused.
TEST_F(QbPublishTest, DeltasFromEarlierReleases) {
    std::string manual;
    for (int i = 0; i < 3000; ++i) {
        manual += "line " + std::to_string(i) + " of the manual\n";
    }
    const auto noise = [](uint32_t x) {
        std::string bytes;
        for (int i = 0; i < 60000; ++i) {
            x = x * 1103515245 + 12345;
            bytes += static_cast<char>(x >> 16);
        }
        return bytes;
    };
    const fs::path release1 = dir.Path() / "release1";
    MakeTree(release1, {{"dev/manual.txt", manual},
                        {"patch/noise.bin", noise(7)},
                        {"install/setup.sh", "#!/bin/sh\n"}});
    fs::remove_all(Source());
    MakeTree(Source(), {{"dev/manual.txt", manual + "one more line\n"},
                        {"patch/noise.bin", noise(8)},
                        {"install/setup.sh", "#!/bin/sh\necho 2\n"}});
    // Every byte of the patch changed: its delta would be as large as the
    // package, so there is none.
    const TExit published = Publish({"--delta-base", "D0=" + release1.string()});
    ASSERT_EQ(published.code, 0) << published.err;
    const std::string descriptor = Descriptor();
    EXPECT_NE(descriptor.find("<base>D0</base>"), std::string::npos) << descriptor;
    EXPECT_NE(descriptor.find("<url>dev-delta-D0.zip</url>"), std::string::npos) << descriptor;
    EXPECT_TRUE(fs::exists(Out() / "dev-delta-D0.zip"));
    EXPECT_LT(fs::file_size(Out() / "dev-delta-D0.zip") * 4, fs::file_size(Out() / "dev.zip"));
    EXPECT_EQ(descriptor.find("install-delta"), std::string::npos);
    EXPECT_FALSE(fs::exists(Out() / "patch-delta-D0.zip"));
    EXPECT_EQ(descriptor.find("patch-delta-D0.zip"), std::string::npos);
    EXPECT_NE(published.err.find("patch: no delta from D0: the delta ("), std::string::npos)
        << published.err;
    const TExit check = Run({"verify", Out().string(), "--key", publicLine});
    EXPECT_EQ(check.code, 0) << check.out;
    EXPECT_NE(check.out.find("dev-delta-D0.zip"), std::string::npos) << check.out;

    for (const std::string& wrong :
         {"D1=" + release1.string(), "a/b=" + release1.string(),
          "D0=" + (dir.Path() / "nowhere").string(), std::string("D0")}) {
        SCOPED_TRACE(wrong);
        const TExit refused = Publish({"--delta-base", wrong});
        EXPECT_EQ(refused.code, 1);
        EXPECT_NE(refused.err.find("delta"), std::string::npos) << refused.err;
    }
}

}  // namespace

// The holders of the root keys write each next key list; verify walks the
// chain from the build's roots and judges the descriptor by the newest
// list's online keys.
TEST_F(QbPublishTest, KeyListsAreWrittenInTurnAndVerifyWalksThem) {
    const fs::path rootB = dir.Path() / "root-b.pem";
    const TExit b = Run({"keygen", rootB.string()});
    ASSERT_EQ(b.code, 0) << b.err;
    const std::string rootBLine = b.out.substr(0, b.out.find('\n'));
    fs::create_directories(Out());
    // The vendor's key doubles as the first root; the online key signs.
    const fs::path online = dir.Path() / "online.pem";
    const TExit o = Run({"keygen", online.string()});
    ASSERT_EQ(o.code, 0) << o.err;
    const std::string onlineLine = o.out.substr(0, o.out.find('\n'));
    const TExit first = Run({"keys", "--root-key", Key().string(), "--online", onlineLine,
                             "--threshold", "1", Out().string()});
    ASSERT_EQ(first.code, 0) << first.err;
    const std::string vendorPrint = Run({"pubkey", Key().string(), "--fingerprint"}).out;
    const std::string onlinePrint = Run({"pubkey", online.string(), "--fingerprint"}).out;
    ASSERT_EQ(vendorPrint.size(), 17u) << vendorPrint;
    EXPECT_EQ(first.out, "wrote key list version 1 to " + Out().string() +
                             "\nroots 1 of 1: " + vendorPrint + "online 1 of 1: " + onlinePrint);
    EXPECT_EQ(first.err, "qbpublish: warning: roots 1 of 1: losing it needs a new build\n");
    // A rotation of the root: signed by the old and the new root.
    const TExit rotated =
        Run({"keys", "--root-key", Key().string(), "--root-key", rootB.string(), "--new-root",
             rootBLine, "--online", onlineLine, "--threshold", "1", Out().string()});
    ASSERT_EQ(rotated.code, 0) << rotated.err;
    // The old root alone is no root of version 2 any more: refused, nothing written.
    const TExit stale = Run({"keys", "--root-key", Key().string(), "--online", onlineLine,
                             "--threshold", "1", Out().string()});
    EXPECT_EQ(stale.code, 1);
    EXPECT_NE(stale.err.find("products would refuse it"), std::string::npos) << stale.err;
    EXPECT_FALSE(fs::exists(Out() / "keys.3.json"));
    ASSERT_EQ(
        Run({"--date", "D1", "--sign-key", online.string(), Source().string(), Out().string()})
            .code,
        0);
    const TExit good = Run({"verify", Out().string(), "--root", publicLine});
    EXPECT_EQ(good.code, 0) << good.out << good.err;
    EXPECT_NE(good.out.find("ok   key list version 2: 1 of 1 online keys (" +
                            onlinePrint.substr(0, 16) + "), roots 1 of 1 (" +
                            Run({"pubkey", rootB.string(), "--fingerprint"}).out.substr(0, 16) +
                            "), expires "),
              std::string::npos)
        << good.out;
    // A build that needs two roots for the first list would refuse it.
    const TExit twoRoots = Run({"verify", Out().string(), "--root", publicLine, "--root", rootBLine,
                                "--root-threshold", "2"});
    EXPECT_EQ(twoRoots.code, 1) << twoRoots.out;
    // A version edited after it was signed breaks the chain.
    std::string second = kmtest::ReadTextFile(Out() / "keys.2.json");
    second.replace(second.find("\"threshold\": 1"), 14, "\"threshold\":  1");
    kmtest::MakeTree(Out(), {{"keys.2.json", second}, {"keys.json", second}});
    const TExit broken = Run({"verify", Out().string(), "--root", publicLine});
    EXPECT_EQ(broken.code, 1) << broken.out;
    EXPECT_NE(
        broken.out.find("FAIL " + (Out() / "keys.json").string() + ": refused after version 1"),
        std::string::npos)
        << broken.out;
}
