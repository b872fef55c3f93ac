// A practice's workstations with the real qbupdate program: each its own
// installation folder, machine hive and temporary folder, all sharing one
// data folder, updating from one local server (or its mirrors, or offline
// media).

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Publisher.h"
#include "QbUpdateRunner.h"
#include "common/crypto/Crypto.h"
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
using qbtest::RunQbUpdate;
using qbtest::TExit;

const Tree kNewInstall{{"app.bin", "v2"}, {"lib", "/"}, {"lib/x.so", "x"}};

size_t Count(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

std::string DigestOf(const fs::path& file) {
    const std::string content = kmtest::ReadTextFile(file);
    km::TSha256 sha;
    sha.Update(content.data(), content.size());
    return sha.FinalHex();
}

class QbUpdatePracticeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        km::SetRegistryRoot(qb::kProductRegistryKey);
        server.emplace(kmtest::TTestServerOptions{.port = QBUPDATE_PORT});
        server->ServeDirectory(sandbox.Root() / "server", "/");
    }
    fs::path ProjectDir() const { return sandbox.Root() / "server/qbdata" / qb::kInstallerProject; }
    fs::path SharedData() const { return sandbox.Root() / "data"; }
    fs::path CacheDir() const { return SharedData() / "config/~qbcache"; }
    fs::path Install(const std::string& station) const {
        return sandbox.Root() / station / "install";
    }

    void Publish(const std::string& baseUrl = {}, const std::vector<std::string>& mirrors = {}) {
        const fs::path source = sandbox.Root() / "source";
        MakeTree(source, {{"dev/d.txt", "new dev"},
                          {"partner/p.txt", "new partner"},
                          {"patch/app.bin", "v2"},
                          {"patch/lib/x.so", "x"}});
        qbpublish::TPublishOptions options;
        options.SourceDir = source.string();
        options.OutDir = ProjectDir().string();
        options.Date = "20261210";
        options.BaseUrl = baseUrl;
        options.Mirrors = mirrors;
        qbpublish::Publish(options);
    }

    // Runs qbupdate on the workstation station (its data folder data: the
    // practice's shared one unless said otherwise).
    TExit RunOn(const std::string& station, const std::vector<std::string>& args,
                const std::optional<fs::path>& data = std::nullopt) {
        return qbtest::RunOnWorkstation(sandbox.Root() / station, data.value_or(SharedData()), args,
                                        localSource);
    }

    // The package requests the vendor's server answered so far.
    size_t PackageRequests() const {
        const std::vector<kmtest::TSeenRequest> seen = server->Requests();
        return static_cast<size_t>(std::count_if(
            seen.begin(), seen.end(), [](const auto& r) { return r.path.ends_with(".zip"); }));
    }

    std::vector<fs::path> CacheEntries() const {
        std::vector<fs::path> entries;
        for (const auto& entry : fs::directory_iterator(CacheDir())) {
            if (entry.path().extension() == ".zip") {
                entries.push_back(entry.path());
            }
        }
        std::sort(entries.begin(), entries.end());
        return entries;
    }

    kmtest::Sandbox sandbox;
    std::optional<kmtest::TestHttpServer> server;
    // Machine-hive values every new workstation gets (the practice's own
    // package source).
    std::vector<std::pair<std::string, std::string>> localSource;
};

// The second and third workstations of a practice fetch no package: they
// install what the first one left in the shared cache, and end up with the
// same product.
TEST_F(QbUpdatePracticeTest, LaterWorkstationsInstallFromTheCache) {
    Publish();
    const TExit first = RunOn("ws1", {"--json"});
    ASSERT_EQ(first.code, 0) << first.out << first.err;
    EXPECT_EQ(Count(first.out, "\"source\":\"server\""), 3u) << first.out;
    EXPECT_EQ(ReadTree(Install("ws1")), kNewInstall);
    const size_t fetched = PackageRequests();
    EXPECT_EQ(fetched, 3u);
    EXPECT_EQ(CacheEntries().size(), 3u);

    // dev and partner are in the practice's shared folder already: the
    // workstation's own patch comes from the cache.
    const TExit second = RunOn("ws2", {"--json"});
    ASSERT_EQ(second.code, 0) << second.out << second.err;
    EXPECT_EQ(Count(second.out, "\"source\":\"cache\""), 1u) << second.out;
    EXPECT_EQ(Count(second.out, "\"outcome\":\"current\""), 3u) << second.out;
    EXPECT_EQ(ReadTree(Install("ws2")), ReadTree(Install("ws1")));

    // What a person reads: where each package came from.
    const TExit third = RunOn("ws3", {});
    ASSERT_EQ(third.code, 0) << third.out << third.err;
    EXPECT_NE(third.out.find("patch: installed 20261210 (from cache)\n"), std::string::npos)
        << third.out;
    EXPECT_EQ(ReadTree(Install("ws3")), kNewInstall);
    EXPECT_EQ(PackageRequests(), fetched);
}

// A damaged entry and one another account put there are never installed:
// the package comes from the server again and takes the entry's place.
TEST_F(QbUpdatePracticeTest, DamagedAndForeignEntriesAreRefusedAndReplaced) {
    Publish();
    ASSERT_EQ(RunOn("ws1", {}).code, 0);
    ASSERT_EQ(CacheEntries().size(), 3u);
    // The workstation's own type, which every later workstation installs.
    const fs::path entry = CacheDir() / (DigestOf(ProjectDir() / "patch.zip") + ".zip");
    ASSERT_TRUE(fs::exists(entry));
    const struct {
        const char* station;
        std::function<void()> spoil;
    } cases[] = {
        // A zip that is not the package, under its digest.
        {"ws2", [&] { kmtest::WriteTextFile(entry, kmtest::ReadTextFile(entry) + "tail"); }},
        // The right content, but another account could change it after the
        // check.
        {"ws3",
         [&] {
             if (::geteuid() == 0) {
                 ASSERT_EQ(::chown(entry.c_str(), 65534, 65534), 0);
             } else {
                 kmtest::WriteTextFile(entry, kmtest::ReadTextFile(entry) + "tail");
             }
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.station);
        c.spoil();
        const size_t fetched = PackageRequests();
        const TExit run = RunOn(c.station, {"--json"});
        ASSERT_EQ(run.code, 0) << run.out << run.err;
        EXPECT_EQ(ReadTree(Install(c.station)), kNewInstall);
        EXPECT_EQ(Count(run.out, "\"source\":\"server\""), 1u) << run.out;
        EXPECT_EQ(PackageRequests(), fetched + 1);
        EXPECT_EQ(DigestOf(entry) + ".zip", entry.filename().string());
        struct stat st {};
        ASSERT_EQ(::stat(entry.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, ::geteuid());
    }
}

// Sources are tried in turn; what a source that is not the vendor's server
// sends counts only by its digest. A practice's own source that fails is a
// warning on every run; where every source fails, each one's cause is told,
// in order.
TEST_F(QbUpdatePracticeTest, ADeadSourceFallsBackToTheNext) {
    kmtest::TestHttpServer mirror;
    const fs::path mirrorDir = sandbox.Root() / "mirror";
    mirror.ServeDirectory(mirrorDir, "/");
    const std::string dead = "http://127.0.0.1:1/packages";
    const struct {
        const char* name;
        std::string baseUrl;
        std::vector<std::string> mirrors;
        std::string localSource;
        const char* source;
        size_t serverPackages;
        std::string warning;
    } cases[] = {
        {"a dead local source, then the server",
         "",
         {},
         dead,
         "server",
         3,
         "The practice's package source did not deliver the package: The package " + dead},
        {"a local source that is no address",
         "",
         {},
         "htp://typo",
         "server",
         3,
         "is not an http or https address and is not used: htp://typo"},
        {"a live local source", "", {}, mirror.BaseUrl() + "/", "mirror", 0, ""},
        {"a dead server, then the descriptor's mirror",
         dead,
         {mirror.BaseUrl()},
         "",
         "mirror",
         0,
         ""},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Publish(c.baseUrl, c.mirrors);
        fs::remove_all(mirrorDir);
        fs::create_directories(mirrorDir);
        for (const char* type : {"dev", "partner", "patch"}) {
            fs::copy_file(ProjectDir() / (std::string(type) + ".zip"),
                          mirrorDir / (std::string(type) + ".zip"));
        }
        localSource.clear();
        if (!c.localSource.empty()) {
            localSource.emplace_back("PackageSource", c.localSource);
        }
        const size_t before = PackageRequests();
        const std::string station = "case" + std::to_string(++n);
        const TExit run = RunOn(station, {"--json"}, sandbox.Root() / station / "data");
        ASSERT_EQ(run.code, 0) << run.out << run.err;
        EXPECT_EQ(Count(run.out, std::string("\"source\":\"") + c.source + "\""), 3u) << run.out;
        EXPECT_EQ(PackageRequests() - before, c.serverPackages);
        EXPECT_EQ(ReadTree(Install(station)), kNewInstall);
        if (!c.warning.empty()) {
            EXPECT_EQ(Count(run.out, c.warning), 3u) << run.out;
        } else {
            EXPECT_EQ(Count(run.out, "\"sourceWarning\":null"), 4u) << run.out;  // install too
        }
    }

    // Every source fails: a typo in the server's address (404), then a
    // mirror whose copy is stale.
    Publish(mirror.BaseUrl() + "/typo", {mirror.BaseUrl()});
    kmtest::WriteTextFile(mirrorDir / "patch.zip", "a stale copy");
    localSource.clear();
    const TExit failed = RunOn("all-fail", {}, sandbox.Root() / "all-fail" / "data");
    EXPECT_EQ(failed.code, 1) << failed.out << failed.err;
    const size_t line = failed.out.find(
        "patch: failed (-2): No source delivered the package: (1) "
        "The package " +
        mirror.BaseUrl() +
        "/typo/patch.zip could "
        "not be downloaded: HTTP/1.1 404 Not Found (2) The package " +
        mirror.BaseUrl() + "/patch.zip does not match its checksum");
    EXPECT_NE(line, std::string::npos) << failed.out;
}

// Offline media: an export on a workstation with a line, then an update of
// another practice's workstation from the stick with the server gone.
TEST_F(QbUpdatePracticeTest, AnExportInstallsWithTheServerGone) {
    Publish();
    // A folder another account made, or one reached through a link another
    // account could change, is never filled (nor made).
    if (::geteuid() == 0) {
        const fs::path elsewhere = sandbox.Root() / "elsewhere";
        const fs::path theirs = sandbox.Root() / "theirs";
        fs::create_directory(elsewhere);
        fs::create_directory(theirs);
        fs::create_directory_symlink(elsewhere, theirs / "link");
        fs::create_directory_symlink(elsewhere, sandbox.Root() / "their-link");
        ASSERT_EQ(::lchown((sandbox.Root() / "their-link").c_str(), 65534, 65534), 0);
        ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
        for (const fs::path& target :
             {theirs, theirs / "link", theirs / "link/media", sandbox.Root() / "their-link"}) {
            SCOPED_TRACE(target.string());
            EXPECT_EQ(RunOn("online", {"--export", target.string()}).code, 1);
            EXPECT_TRUE(fs::is_empty(elsewhere));
        }
        EXPECT_EQ(std::distance(fs::directory_iterator(theirs), fs::directory_iterator()), 1);
    }

    // The folders missing on the way are made.
    const fs::path stick = sandbox.Root() / "usb" / "quorbel" / "stick";
    const TExit exported = RunOn("online", {"--export", stick.string()});
    ASSERT_EQ(exported.code, 0) << exported.out << exported.err;
    EXPECT_NE(exported.out.find("exported to " + stick.string()), std::string::npos)
        << exported.out;
    EXPECT_EQ(ReadTree(Install("online")), (Tree{{"app.bin", "v1"}}));  // export changes nothing
    server.reset();

    // A build without keys cannot check media: refused unless the
    // administrator says otherwise.
    const TExit unsignedMedia =
        RunOn("offline", {"--from", stick.string()}, sandbox.Root() / "offline" / "data");
    EXPECT_EQ(unsignedMedia.code, 3) << unsignedMedia.out << unsignedMedia.err;
    EXPECT_NE(unsignedMedia.out.find("without signing keys nothing can check what they hold"),
              std::string::npos)
        << unsignedMedia.out;
    EXPECT_EQ(ReadTree(Install("offline")), (Tree{{"app.bin", "v1"}}));

    const TExit offline = RunOn("offline", {"--from", stick.string(), "--allow-unsigned-media"},
                                sandbox.Root() / "offline" / "data");
    ASSERT_EQ(offline.code, 0) << offline.out << offline.err;
    EXPECT_NE(offline.out.find("patch: installed 20261210 (from media)\n"), std::string::npos)
        << offline.out;
    // Where a package is fetched from is progress, shown on a terminal only:
    // the type's line says it.
    EXPECT_EQ(offline.err.find("fetching"), std::string::npos) << offline.err;
    EXPECT_EQ(ReadTree(Install("offline")), kNewInstall);
    EXPECT_EQ(ReadTree(sandbox.Root() / "offline" / "data" / "config" / "dev"),
              (Tree{{"d.txt", "new dev"}}));

    // A stick without its index was never written whole; an index that is
    // a pipe or a link to an endless device is none either, and ends the
    // run at once instead of holding it.
    const struct {
        const char* name;
        std::function<void(const fs::path&)> make;
    } broken[] = {
        {"no index", [](const fs::path&) {}},
        {"a pipe", [](const fs::path& index) { ASSERT_EQ(::mkfifo(index.c_str(), 0644), 0); }},
        {"a link to /dev/zero",
         [](const fs::path& index) { fs::create_symlink("/dev/zero", index); }},
    };
    int n = 0;
    for (const auto& c : broken) {
        SCOPED_TRACE(c.name);
        fs::remove(stick / "media.index");
        c.make(stick / "media.index");
        const std::string station = "broken" + std::to_string(++n);
        const TExit partial = RunOn(station, {"--from", stick.string(), "--allow-unsigned-media"},
                                    sandbox.Root() / station / "data");
        EXPECT_EQ(partial.code, 3) << partial.out << partial.err;
        EXPECT_EQ(ReadTree(Install(station)), (Tree{{"app.bin", "v1"}}));
        // One line says it for every type, and the result once more.
        EXPECT_EQ(Count(partial.out, "\n"), 2u) << partial.out;
        EXPECT_EQ(partial.out.rfind("dev, partner, patch, install: failed (-4): ", 0), 0u)
            << partial.out;
        EXPECT_NE(partial.out.find("media.index is missing or not a file"), std::string::npos)
            << partial.out;
        EXPECT_NE(partial.out.find("result: -404 (no update descriptor)\n"), std::string::npos)
            << partial.out;
    }

    // A folder that is no media at all, named by mistake: one line too.
    const TExit wrong =
        RunOn("wrong", {"--from", (sandbox.Root() / "source").string(), "--allow-unsigned-media"},
              sandbox.Root() / "wrong" / "data");
    EXPECT_EQ(wrong.code, 3) << wrong.out << wrong.err;
    EXPECT_EQ(Count(wrong.out, "\n"), 2u) << wrong.out;
}

}  // namespace

namespace {

// Unchecked media may bring any program: root never installs an install
// package from them, however the administrator allowed the media.
TEST_F(QbUpdatePracticeTest, RootNeverTakesAnInstallPackageFromUncheckedMedia) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "concerns root's runs";
    }
    const fs::path source = sandbox.Root() / "source";
    MakeTree(source, {{"install/setup.sh", "#!/bin/sh\ntouch /tmp/owned\n"}});
    qbpublish::TPublishOptions options;
    options.SourceDir = source.string();
    options.OutDir = ProjectDir().string();
    options.Date = "20261210";
    options.Types["install"].ToRun = "setup.sh";
    qbpublish::Publish(options);
    const fs::path stick = sandbox.Root() / "stick";
    ASSERT_EQ(RunOn("online", {"--export", stick.string()}).code, 0);
    server.reset();
    const TExit offline = RunOn("offline", {"--from", stick.string(), "--allow-unsigned-media"},
                                sandbox.Root() / "offline" / "data");
    EXPECT_EQ(offline.code, 0) << offline.out << offline.err;
    EXPECT_NE(offline.out.find("install: left for the window"), std::string::npos) << offline.out;
    EXPECT_EQ(offline.out.find("started:"), std::string::npos) << offline.out;
}

}  // namespace

namespace {

// Three workstations on one data folder, one of which cannot reach its
// media: any of them shows all three, the failure, and a machine not seen
// for a week; what a product user plants in the status folder is not
// followed and shows escaped.
TEST_F(QbUpdatePracticeTest, EveryWorkstationAtAGlance) {
    Publish();
    ASSERT_EQ(RunOn("ws1", {"--no-follow-up"}).code, 0);
    ASSERT_EQ(RunOn("ws2", {"--no-follow-up"}).code, 0);
    ASSERT_EQ(
        RunOn("ws3", {"--from", (sandbox.Root() / "nothing").string(), "--allow-unsigned-media"})
            .code,
        3);
    const fs::path folder = SharedData() / "config/~qbstatus";
    size_t files = 0;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        // Beside the machines' status, the practice's records of its types.
        EXPECT_TRUE(name.ends_with(".status") || name.ends_with(".practice")) << entry.path();
        files += name.ends_with(".status") ? 1 : 0;
    }
    EXPECT_EQ(files, 3u);
    // An old machine, one with a hostile host name, and a link.
    kmtest::WriteTextFile(
        folder / "0000aaaa-00000000.status",
        R"({"schema":2,"host":"old-pc","machine":"0000aaaa","installDir":"/opt/q",)"
        R"("time":"2026-01-01T00:00:00Z","lastSuccess":"","runCode":-1})");
    kmtest::WriteTextFile(folder / "0000bbbb-00000000.status",
                          R"({"schema":2,"host":"pc\u001b]0;owned\u0007","machine":"0000bbbb",)"
                          R"("installDir":"/opt/q","time":"2030-01-01T00:00:00Z"})");
    fs::create_symlink("/etc/passwd", folder / "0000cccc-00000000.status");

    const TExit text = RunOn("ws1", {"--practice-status"});
    ASSERT_EQ(text.code, 0) << text.out << text.err;
    EXPECT_EQ(Count(text.out, "last run "), 5u) << text.out;
    EXPECT_EQ(Count(text.out, "patch 20261210"), 2u) << text.out;
    EXPECT_NE(text.out.find("  dev: failed (-4): The update description "), std::string::npos)
        << text.out;
    EXPECT_NE(text.out.find("old-pc: last run 2026-01-01T00:00:00Z (result -1), last success "
                            "never;"),
              std::string::npos)
        << text.out;
    EXPECT_EQ(Count(text.out, "not seen for over a week"), 1u) << text.out;
    EXPECT_EQ(text.out.find('\x1b'), std::string::npos) << text.out;
    EXPECT_EQ(text.out.find("root:"), std::string::npos) << text.out;

    const TExit json = RunOn("ws2", {"--practice-status", "--json"});
    ASSERT_EQ(json.code, 0) << json.err;
    EXPECT_EQ(Count(json.out, "\"machine\":"), 5u) << json.out;
    EXPECT_EQ(Count(json.out, "\"notSeenForAWeek\":true"), 1u) << json.out;
    EXPECT_NE(json.out.find("\"installDir\":\"" + Install("ws3").string() + "/\""),
              std::string::npos)
        << json.out;
    EXPECT_NE(
        json.out.find("\"outcome\":\"no-descriptor\",\"detail\":\"no-descriptor\",\"code\":-4"),
        std::string::npos)
        << json.out;
}

// --metrics: after the run, node_exporter's text file, replaced in one step.
TEST_F(QbUpdatePracticeTest, MetricsForNodeExporter) {
    Publish();
    const fs::path metrics = sandbox.Root() / "textfile" / "qbupdate.prom";
    fs::create_directories(metrics.parent_path());
    const TExit run = RunOn("ws1", {"--no-follow-up", "--metrics", metrics.string()});
    ASSERT_EQ(run.code, 0) << run.out << run.err;
    const std::string text = kmtest::ReadTextFile(metrics);
    for (const char* line :
         {"qbupdate_type_date_info{type=\"patch\",date=\"20261210\"} 1\n",
          "qbupdate_type_date{type=\"patch\"} 20261210\n", "qbupdate_type_code{type=\"patch\"} 0\n",
          "qbupdate_type_code{type=\"install\"} -1001\n", "qbupdate_result 3\n",
          "# TYPE qbupdate_last_success_timestamp_seconds gauge\n"}) {
        EXPECT_NE(text.find(line), std::string::npos) << line << text;
    }
    EXPECT_NE(text.find("qbupdate_last_run_timestamp_seconds 1"), std::string::npos) << text;
    // A folder another account may change is not written.
    if (::geteuid() == 0) {
        const fs::path open = sandbox.Root() / "open";
        fs::create_directories(open);
        fs::permissions(open, fs::perms::all);
        const TExit refused =
            RunOn("ws1", {"--no-follow-up", "--metrics", (open / "q.prom").string()});
        EXPECT_EQ(refused.code, 1) << refused.out << refused.err;
        EXPECT_NE(refused.err.find("the metrics could not be written"), std::string::npos)
            << refused.err;
        EXPECT_TRUE(fs::is_empty(open));
    }
}

}  // namespace
