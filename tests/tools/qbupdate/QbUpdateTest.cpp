// The real qbupdate program against a local server on the port its test
// build is made for, with a sandbox product.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Publisher.h"
#include "QbUpdateRunner.h"
#include "common/files/UniqueFd.h"
#include "common/registry/KmRegistry.h"
#include "quorbel/model/Product.h"
#include "support/FileTree.h"
#include "support/RawHttpServer.h"
#include "support/Sandbox.h"
#include "support/TestHttpServer.h"

namespace {

namespace fs = std::filesystem;
using kmtest::MakeTree;
using kmtest::ReadTree;
using kmtest::Tree;
using qbtest::FieldOf;
using qbtest::JsonOf;
using qbtest::RunQbUpdate;
using qbtest::TExit;

constexpr auto kDeadline = std::chrono::seconds(60);

constexpr const char* kProject = qb::kInstallerProject;

class QbUpdateTest : public ::testing::Test {
  protected:
    void SetUp() override {
        km::SetRegistryRoot(qb::kProductRegistryKey);
        MakeTree(InstallDir(), {{"app.bin", "v1"}});
        MakeTree(DataDir() / "config", {{"dev/d.txt", "old"}, {"partner/p.txt", "old"}});
        ASSERT_TRUE(
            km::WriteRegString("InstallDir", InstallDir().string(), qb::kProductRegistryKey));
        ASSERT_TRUE(km::WriteRegString("DatabaseDir", DataDir().string(), qb::kProductRegistryKey));
        server.emplace(kmtest::TTestServerOptions{.port = QBUPDATE_PORT});
        server->ServeDirectory(sandbox.Root() / "server", "/");
    }
    fs::path InstallDir() const { return sandbox.Root() / "install"; }
    fs::path DataDir() const { return sandbox.Root() / "data"; }
    fs::path ProjectDir() const { return sandbox.Root() / "server/qbdata" / kProject; }
    fs::path Marker() const { return sandbox.Root() / "follow-up-ran"; }
    std::string DateOf(const std::string& type) {
        return km::ReadRegString(std::string("lastconfigupdate.") + kProject + "." + type, "-",
                                 qb::kProductRegistryKey);
    }
    void PublishAll(const std::string& followUp = "#!/bin/sh\necho ran > \"$1\"\n") {
        const fs::path source = sandbox.Root() / "source";
        MakeTree(source, {{"dev/d.txt", "new"},
                          {"partner/p.txt", "new"},
                          {"patch/app.bin", "v2"},
                          {"install/setup.sh", followUp}});
        fs::permissions(source / "install/setup.sh", fs::perms::owner_all);
        qbpublish::TPublishOptions options;
        options.SourceDir = source.string();
        options.OutDir = ProjectDir().string();
        options.Date = "20261210";
        options.Types["install"] = {"", "setup.sh", "\"" + Marker().string() + "\""};
        qbpublish::Publish(options);
    }
    void WaitForMarker() {
        for (int i = 0; i < 200 && kmtest::ReadTextFile(Marker()).empty(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
    }

    kmtest::Sandbox sandbox;
    std::optional<kmtest::TestHttpServer> server;
};

TEST_F(QbUpdateTest, CheckRunAndCurrentAsAScriptSeesThem) {
    PublishAll();
    TExit check = RunQbUpdate({"--check", "--json"});
    EXPECT_EQ(check.code, 10) << check.err;
    // The same schema as a run's: what a run would do is "checked-only".
    EXPECT_EQ(JsonOf(check.out)["schema"], 2) << check.out;
    EXPECT_EQ(JsonOf(check.out)["checkedOnly"], true) << check.out;
    for (const char* type : {"dev", "partner", "patch", "install"}) {
        EXPECT_EQ(FieldOf(check.out, type, "outcome"), "checked-only") << check.out;
        EXPECT_EQ(FieldOf(check.out, type, "date"), "") << check.out;
        EXPECT_EQ(FieldOf(check.out, type, "offered"), "20261210") << check.out;
    }
    EXPECT_EQ(ReadTree(InstallDir()), (Tree{{"app.bin", "v1"}}));
    EXPECT_EQ(DateOf("patch"), "-");

    const TExit run = RunQbUpdate({});
    EXPECT_EQ(run.code, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("patch: installed 20261210\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("started: "), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("result: 7 (installed: dev or partner, patch, install)\n"),
              std::string::npos)
        << run.out;
    // Not a terminal: the journal gets every outcome line once, on standard
    // output, and no progress.
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(ReadTree(InstallDir()), (Tree{{"app.bin", "v2"}}));
    EXPECT_EQ(DateOf("install"), "20261210");
    WaitForMarker();
    EXPECT_EQ(kmtest::ReadTextFile(Marker()), "ran\n");

    const TExit current = RunQbUpdate({"--json"});
    EXPECT_EQ(current.code, 0) << current.out;
    EXPECT_EQ(JsonOf(current.out)["result"], -101101) << current.out;
    EXPECT_EQ(FieldOf(current.out, "patch", "outcome"), "current") << current.out;
    check = RunQbUpdate({"--check"});
    EXPECT_EQ(check.code, 0) << check.out;
}

// A reader that goes early (qbupdate | head -1) ends only the output: the
// run goes on to its end, records what it installed and exits as usual.
TEST_F(QbUpdateTest, AReaderThatGoesEarlyEndsOnlyTheOutput) {
    PublishAll();
    const TExit run = qbtest::RunQbUpdateIntoClosedPipe({"--no-follow-up"});
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(DateOf("patch"), "20261210");
    EXPECT_EQ(ReadTree(InstallDir()), (Tree{{"app.bin", "v2"}}));
}

// The nightly service runs with --no-follow-up: the install package stays
// for the next run with a person present, which installs it and starts its
// program.
TEST_F(QbUpdateTest, NoFollowUpLeavesTheInstallPackageForTheNextRun) {
    PublishAll();
    const TExit run = RunQbUpdate({"--no-follow-up"});
    EXPECT_EQ(run.code, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("install: left for the window"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("result: 3 (installed: dev or partner, patch)\n"), std::string::npos)
        << run.out;
    EXPECT_EQ(run.out.find("started: "), std::string::npos);
    EXPECT_EQ(DateOf("patch"), "20261210");
    EXPECT_EQ(DateOf("install"), "-");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(fs::exists(Marker()));

    const TExit attended = RunQbUpdate({});
    EXPECT_EQ(attended.code, 0) << attended.out << attended.err;
    EXPECT_NE(attended.out.find("install: installed 20261210"), std::string::npos) << attended.out;
    EXPECT_NE(attended.out.find("result: 4 (installed: install)\n"), std::string::npos)
        << attended.out;
    WaitForMarker();
    EXPECT_EQ(kmtest::ReadTextFile(Marker()), "ran\n");
}

// The last run is recorded for --status; the vendor's server sees which
// program asked; a package that cannot be had is named with the server's
// answer, in the language the environment names, generated or not.
TEST_F(QbUpdateTest, StatusUserAgentAndTheEnvironmentsLanguage) {
    PublishAll();
    kmtest::WriteTextFile(
        ProjectDir() / "configinfo.xml",
        kmtest::ReadTextFile(ProjectDir() / "configinfo.xml")
            .replace(kmtest::ReadTextFile(ProjectDir() / "configinfo.xml").find("patch.zip"), 9,
                     "gone.zip"));
    const kmtest::ScopedEnv language("LANGUAGE", std::nullopt);
    const kmtest::ScopedEnv all("LC_ALL", std::nullopt);
    const kmtest::ScopedEnv messages("LC_MESSAGES", std::nullopt);
    const kmtest::ScopedEnv lang("LANG", "en_US.UTF-8");
    const TExit run = RunQbUpdate({"--no-follow-up"});
    EXPECT_EQ(run.code, 1) << run.out << run.err;
    EXPECT_NE(run.out.find("patch: failed (-3): The package " + server->BaseUrl() + "/qbdata/" +
                           kProject + "/gone.zip could not be downloaded: HTTP/1.1 404 Not Found"),
              std::string::npos)
        << run.out;
    // Outcome reports name no version: they tell the vendor only their path.
    size_t reports = 0;
    for (const kmtest::TSeenRequest& request : server->Requests()) {
        const bool report = request.path.starts_with("/report/");
        reports += report ? 1 : 0;
        EXPECT_EQ(request.Header("User-Agent"),
                  report ? std::string("QbOnlineUpdater") : "qbupdate/" + std::string(QB_VERSION))
            << request.path;
    }
    EXPECT_EQ(reports, 3u);

    const TExit status = RunQbUpdate({"--status"});
    EXPECT_EQ(status.code, 0) << status.err;
    EXPECT_NE(status.out.find("last run "), std::string::npos) << status.out;
    EXPECT_NE(status.out.find("result 1 (installed: dev or partner; failed: patch (-3))\n"
                              "dev: installed 20261210\n"),
              std::string::npos)
        << status.out;
    EXPECT_NE(status.out.find("patch: failed (-3): The package "), std::string::npos) << status.out;
    // The same fields, as numbers where they are numbers, as the run's JSON.
    const TExit json = RunQbUpdate({"--status", "--json"});
    EXPECT_EQ(FieldOf(json.out, "install", "outcome"), "left-for-window") << json.out;
    EXPECT_EQ(FieldOf(json.out, "install", "code"), "-1001") << json.out;
    EXPECT_EQ(FieldOf(json.out, "dev", "outcome"), "installed") << json.out;
    EXPECT_EQ(FieldOf(json.out, "dev", "code"), "0") << json.out;
    EXPECT_EQ(FieldOf(json.out, "dev", "installed"), "true") << json.out;
    EXPECT_EQ(FieldOf(json.out, "dev", "date"), "20261210") << json.out;
    EXPECT_EQ(FieldOf(json.out, "patch", "outcome"), "failed") << json.out;
    EXPECT_EQ(JsonOf(json.out)["failed"], nlohmann::json::array({"patch"})) << json.out;
}

// A server that takes a report and never answers holds the run for one
// report's time limit at most: the run's other reports are not sent.
TEST_F(QbUpdateTest, ASilentReportServerIsAskedOnce) {
    PublishAll();
    auto reports = std::make_shared<std::atomic<int>>(0);
    server->Route("/report/.*", [reports](const httplib::Request&, httplib::Response& r) {
        ++*reports;
        std::this_thread::sleep_for(std::chrono::seconds(4));  // past the report's limit
        r.status = 404;
    });
    const TExit run = RunQbUpdate({"--no-follow-up"});
    EXPECT_EQ(run.code, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("patch: installed 20261210\n"), std::string::npos) << run.out;
    EXPECT_EQ(reports->load(), 1);
}

// A run that waits for another update says so at once, naming the holder,
// and a stop ends the wait.
TEST_F(QbUpdateTest, AWaitForTheLockIsShownWithItsHolder) {
    PublishAll();
    const km::TUniqueFd holder(::open(DataDir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_EQ(::flock(holder.Get(), LOCK_EX | LOCK_NB), 0);
    const TExit run = RunQbUpdate({}, std::chrono::milliseconds(1000));
    EXPECT_EQ(run.code, 5) << run.out << run.err;
    EXPECT_NE(run.err.find("waiting for another update of this product to end (pid " +
                           std::to_string(::getpid())),
              std::string::npos)
        << run.err;
    EXPECT_EQ(ReadTree(InstallDir()), (Tree{{"app.bin", "v1"}}));
}

// A product its installer did not set up: said, with its own exit code,
// before anything is fetched, in one language: German under a German
// language, English under any other and under the C locale.
TEST_F(QbUpdateTest, AProductThatIsNotSetUpSaysSo) {
    ASSERT_TRUE(km::WriteRegString("InstallDir", "", qb::kProductRegistryKey));
    const kmtest::ScopedEnv language("LANGUAGE", std::nullopt);
    const kmtest::ScopedEnv all("LC_ALL", std::nullopt);
    const kmtest::ScopedEnv messages("LC_MESSAGES", std::nullopt);
    const struct {
        std::optional<std::string> lang;
        const char* says;
    } cases[] = {
        {std::nullopt,
         "qbupdate: the product is not set up: No installation folder (InstallDir) "
         "is recorded for the product.\n"},
        {"C.UTF-8",
         "qbupdate: the product is not set up: No installation folder (InstallDir) "
         "is recorded for the product.\n"},
        {"fr_FR.UTF-8",
         "qbupdate: the product is not set up: No installation folder "
         "(InstallDir) is recorded for the product.\n"},
        {"de_DE.UTF-8",
         "qbupdate: das Produkt ist nicht eingerichtet: Für das Produkt ist kein "
         "Installationsordner (InstallDir) eingetragen.\n"},
    };
    for (const auto& c : cases) {
        const kmtest::ScopedEnv lang("LANG", c.lang);
        for (const auto& args : {std::vector<std::string>{"--check"}, std::vector<std::string>{}}) {
            const TExit run = RunQbUpdate(args);
            EXPECT_EQ(run.code, 6) << run.out << run.err;
            EXPECT_EQ(run.err, c.says) << c.lang.value_or("no LANG");
        }
    }
    EXPECT_TRUE(server->Requests().empty());
}

TEST_F(QbUpdateTest, WithoutAServerNothingChanges) {
    server.reset();
    const Tree before = ReadTree(InstallDir());
    const Tree config = ReadTree(DataDir() / "config");
    for (const auto& args : {std::vector<std::string>{}, std::vector<std::string>{"--check"}}) {
        const TExit run = RunQbUpdate(args);
        EXPECT_EQ(run.code, 3) << run.out << run.err;
    }
    EXPECT_EQ(ReadTree(InstallDir()), before);
    Tree after = ReadTree(DataDir() / "config");
    after.erase("~qbupdate.lock");
    // The practice learns that this workstation's runs failed.
    EXPECT_EQ(std::erase_if(after,
                            [](const auto& entry) { return entry.first.starts_with("~qbstatus"); }),
              2u);
    EXPECT_EQ(after, config);
    EXPECT_EQ(DateOf("dev"), "-");
}

// SIGTERM during a download that stalls, the descriptor's or a package's:
// the run stops at once, says so (exit 5) and leaves nothing half-installed
// (the stall limit is a minute away).
TEST_F(QbUpdateTest, SigtermStopsAStalledDownloadPromptly) {
    const kmtest::RawHttpServer stall("HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\nPK",
                                      kmtest::RawHttpServer::TAfter::Stall);
    std::atomic<bool> released{false};
    for (const bool inDescriptor : {false, true}) {
        SCOPED_TRACE(inDescriptor ? "descriptor" : "package");
        if (inDescriptor) {
            server->Route("/qbdata/.*/configinfo.xml", [&released](const httplib::Request&,
                                                                   httplib::Response& r) {
                r.set_content_provider(
                    5000, "text/xml", [&released](size_t offset, size_t, httplib::DataSink& sink) {
                        if (offset == 0) {
                            sink.write("<c>", 3);
                        }
                        std::this_thread::sleep_for(std::chrono::milliseconds(50));
                        return !released.load();
                    });
            });
        } else {
            kmtest::WriteTextFile(ProjectDir() / "configinfo.xml",
                                  "<configinfo><patch><date>D1</date><url>" +
                                      stall.Url("/patch.zip") + "</url></patch></configinfo>");
        }
        const auto start = std::chrono::steady_clock::now();
        const TExit run = RunQbUpdate({}, std::chrono::milliseconds(1000));
        std::printf(
            "[ measure  ] SIGTERM during a stalled download: ended %lld ms after the start\n",
            static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                       std::chrono::steady_clock::now() - start)
                                       .count()));
        EXPECT_EQ(run.code, 5) << run.out << run.err;
        EXPECT_NE(run.out.find(inDescriptor ? "dev: stopped" : "patch: stopped"), std::string::npos)
            << run.out;
        EXPECT_EQ(ReadTree(InstallDir()), (Tree{{"app.bin", "v1"}}));
        EXPECT_EQ(DateOf("patch"), "-");
    }
    released = true;
}

// What a server sends reaches the terminal, the journal and scripts only
// escaped: no control character, no byte that is not UTF-8, no invisible
// character that turns the text around (U+202E, U+202C).
TEST_F(QbUpdateTest, ServerTextIsEscaped) {
    server.reset();
    const kmtest::RawHttpServer hostile({"HTTP/1.1 404 \x1b]0;owned\x07\x1b[2J\xff\xfe Gone "
                                         "\xe2\x80\xae"
                                         "exe.txt\xe2\x80\xac\r\n"
                                         "Content-Length: 0\r\n\r\n"},
                                        kmtest::RawHttpServer::TAfter::Close, QBUPDATE_PORT);
    for (const auto& args :
         {std::vector<std::string>{"--check"}, std::vector<std::string>{"--check", "--json"},
          std::vector<std::string>{}, std::vector<std::string>{"--json"},
          std::vector<std::string>{"--status"}, std::vector<std::string>{"--status", "--json"}}) {
        const TExit run = RunQbUpdate(args);
        EXPECT_EQ(run.code, !args.empty() && args.front() == "--status" ? 0 : 3)
            << run.out << run.err;
        const std::string all = run.out + run.err;
        EXPECT_NE(all.find("Gone"), std::string::npos) << all;
        EXPECT_EQ(all.find("\xe2\x80\xae"), std::string::npos) << all;
        EXPECT_EQ(all.find("\xe2\x80\xac"), std::string::npos) << all;
        EXPECT_NE(all.find("202e"), std::string::npos) << all;
        for (const char c : all) {
            const auto byte = static_cast<unsigned char>(c);
            EXPECT_TRUE(byte >= 0x20 || c == '\n') << "control byte " << int(byte) << " in " << all;
            EXPECT_TRUE(byte != 0xff && byte != 0xfe) << all;
        }
    }
}

// The service's temporary folder goes with every run; its cache folder
// (CACHE_DIRECTORY, from CacheDirectory=) stays, and a download a stop ended
// continues there in the next run. A cache folder others may change is not
// used.
TEST_F(QbUpdateTest, ADownloadContinuesFromTheServicesCacheFolder) {
    const fs::path source = sandbox.Root() / "source";
    std::string big(2 << 20, '\0');
    std::mt19937_64 random(5);
    for (char& c : big) {
        c = static_cast<char>(random() & 0xff);
    }
    MakeTree(source, {{"patch/app.bin", big}});
    qbpublish::TPublishOptions options;
    options.SourceDir = source.string();
    options.OutDir = ProjectDir().string();
    options.Date = "20261210";
    qbpublish::Publish(options);
    const auto zip =
        std::make_shared<std::string>(kmtest::ReadTextFile(ProjectDir() / "patch.zip"));
    auto slow = std::make_shared<std::atomic<bool>>(true);
    server->Route("/qbdata/.*/patch.zip",
                  [zip, slow](const httplib::Request&, httplib::Response& r) {
                      r.set_header("ETag", "\"v1\"");
                      r.set_content_provider(
                          zip->size(), "application/zip",
                          [zip, slow](size_t offset, size_t length, httplib::DataSink& sink) {
                              if (*slow) {
                                  std::this_thread::sleep_for(std::chrono::milliseconds(30));
                              }
                              sink.write(zip->data() + offset, std::min<size_t>(length, 64 * 1024));
                              return true;
                          });
                  });
    for (const bool trusted : {true, false}) {
        SCOPED_TRACE(trusted ? "trusted cache folder" : "cache folder others may change");
        const fs::path cache = sandbox.Root() / (trusted ? "cache" : "open-cache");
        fs::create_directories(cache);
        fs::permissions(cache, trusted ? fs::perms::owner_all : fs::perms::all);
        const kmtest::ScopedEnv cacheDirectory("CACHE_DIRECTORY", cache.string());
        ASSERT_TRUE(km::WriteRegString(std::string("lastconfigupdate.") + kProject + ".patch", "",
                                       qb::kProductRegistryKey));
        *slow = true;
        const size_t before = server->Requests().size();
        const TExit stopped = RunQbUpdate({"--no-follow-up"}, std::chrono::milliseconds(500));
        EXPECT_EQ(stopped.code, 5) << stopped.out << stopped.err;
        EXPECT_EQ(fs::exists(cache / "partial"), trusted);
        fs::remove_all(sandbox.PrivateTemp());  // as PrivateTmp= does after a run
        *slow = false;
        const TExit next = RunQbUpdate({"--no-follow-up"});
        EXPECT_EQ(next.code, 0) << next.out << next.err;
        EXPECT_TRUE(kmtest::ReadTextFile(InstallDir() / "app.bin") == big);
        std::vector<std::string> ranges;
        const std::vector<kmtest::TSeenRequest> seen = server->Requests();
        for (size_t i = before; i < seen.size(); ++i) {
            if (seen[i].path.ends_with("/patch.zip")) {
                ranges.push_back(seen[i].Header("Range"));
            }
        }
        ASSERT_EQ(ranges.size(), 2u);
        EXPECT_EQ(ranges[0], "");
        EXPECT_EQ(ranges[1].starts_with("bytes="), trusted) << ranges[1];
        EXPECT_TRUE(!fs::exists(cache / "partial") || fs::is_empty(cache / "partial"));
        MakeTree(InstallDir(), {{"app.bin", "v1"}});
        fs::remove_all(DataDir() / "config/~qbcache");  // the practice's copy
    }
}

// The install package's program: its output goes to the journal, never into
// qbupdate's own (JSON) output; qbupdate waits for it and a failure is a
// failure, though the installation itself is recorded.
TEST_F(QbUpdateTest, TheFollowUpProgramIsWaitedForAndItsStatusCounts) {
    const struct {
        const char* script;
        int code;
        int followUpExit;
        const char* line;
    } cases[] = {
        {"#!/bin/sh\necho to-stdout\necho ran > \"$1\"\n", 0, 0, "follow-up program ended: 0\n"},
        {"#!/bin/sh\necho to-stdout\necho ran > \"$1\"\nexit 3\n", 1, 3,
         "follow-up program failed: it ended with exit status 3\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        fs::remove_all(ProjectDir());
        fs::remove(Marker());
        ASSERT_TRUE(km::WriteRegString(std::string("lastconfigupdate.") + kProject + ".install", "",
                                       qb::kProductRegistryKey));
        PublishAll(c.script);
        for (const bool json : {true, false}) {
            const TExit run =
                RunQbUpdate(json ? std::vector<std::string>{"--json"} : std::vector<std::string>{});
            EXPECT_EQ(run.code, c.code) << run.out << run.err;
            EXPECT_EQ(kmtest::ReadTextFile(Marker()), "ran\n");  // ended before qbupdate did
            EXPECT_EQ(run.out.find("to-stdout"), std::string::npos) << run.out;
            EXPECT_NE(run.err.find("to-stdout"), std::string::npos) << run.err;
            if (json) {
                EXPECT_EQ(run.out.front(), '{') << run.out;
                EXPECT_EQ(run.out.find('\n'), run.out.size() - 1) << run.out;
                EXPECT_EQ(JsonOf(run.out)["followUp"]["exit"], c.followUpExit) << run.out;
            } else {
                EXPECT_NE(run.out.find(c.line), std::string::npos) << run.out;
            }
            EXPECT_EQ(DateOf("install"), "20261210");
            ASSERT_TRUE(km::WriteRegString(std::string("lastconfigupdate.") + kProject + ".install",
                                           "", qb::kProductRegistryKey));
            fs::remove(Marker());
        }
    }
}

// A terminal that closes while the program runs (ssh -t host sudo qbupdate)
// does not take the program with it: it has a session of its own.
TEST_F(QbUpdateTest, TheFollowUpProgramOutlivesAClosedTerminal) {
    PublishAll("#!/bin/sh\nsleep 1\necho ran > \"$1\"\n");
    int terminal = -1;
    const pid_t child = ::forkpty(&terminal, nullptr, nullptr, nullptr);
    if (child == 0) {
        ::execl(QBUPDATE_PATH, QBUPDATE_PATH, static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ASSERT_GT(child, 0);
    std::string screen;
    char buffer[4096];
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while (screen.find("install: installed") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
        const ssize_t n = ::read(terminal, buffer, sizeof buffer);
        if (n <= 0) {
            break;
        }
        screen.append(buffer, static_cast<size_t>(n));
    }
    ASSERT_NE(screen.find("install: installed"), std::string::npos) << screen;
    ::close(terminal);  // the terminal goes: its session is sent SIGHUP
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 5);  // a stop, not a death
    for (int i = 0; i < 400 && kmtest::ReadTextFile(Marker()).empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    EXPECT_EQ(kmtest::ReadTextFile(Marker()), "ran\n");
    EXPECT_EQ(DateOf("install"), "20261210");
}

// Under the service, standard output is the journal: each line becomes an
// entry with its message id and fields, which the catalogue explains.
TEST_F(QbUpdateTest, InTheJournalEachLineCarriesItsMessageId) {
    PublishAll();
    const fs::path socketPath = sandbox.Root() / "journal.socket";
    const km::TUniqueFd journal(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(socketPath.string().size(), sizeof address.sun_path);
    std::strcpy(address.sun_path, socketPath.c_str());
    ASSERT_EQ(::bind(journal.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const kmtest::ScopedEnv socketName("KM_JOURNAL_SOCKET", socketPath.string());
    ASSERT_TRUE(km::WriteRegString(std::string("lastconfigupdate.") + kProject + ".partner",
                                   "20261210", qb::kProductRegistryKey));
    const TExit run = qbtest::RunQbUpdateInJournal({"--no-follow-up"});
    EXPECT_EQ(run.code, 0) << run.out << run.err;
    EXPECT_EQ(run.out, "");  // every line went to the journal
    std::vector<std::string> entries;
    char buffer[65536];
    for (ssize_t n; (n = ::recv(journal.Get(), buffer, sizeof buffer, MSG_DONTWAIT)) > 0;) {
        entries.emplace_back(buffer, static_cast<size_t>(n));
    }
    ASSERT_EQ(entries.size(), 5u);  // four types and the result
    EXPECT_NE(entries[0].find("MESSAGE=dev: installed 20261210\n"), std::string::npos)
        << entries[0];
    EXPECT_NE(entries[0].find("MESSAGE_ID=b805852fe63a43bba2ab014d79ee1a76\nPRIORITY=6\n"),
              std::string::npos)
        << entries[0];
    EXPECT_NE(entries[0].find("QBUPDATE_TYPE=dev\nQBUPDATE_OUTCOME=installed\nQBUPDATE_CODE=0\n"
                              "QBUPDATE_DATE=20261210\n"),
              std::string::npos)
        << entries[0];
    EXPECT_NE(entries[1].find("MESSAGE=partner: current (20261210)\n"), std::string::npos)
        << entries[1];
    EXPECT_NE(entries[1].find("MESSAGE_ID=947e790cab494c219feff7c38b8375b7\n"), std::string::npos);
    EXPECT_NE(entries[4].find("MESSAGE=result: 3 (installed: dev or partner, patch)\n"),
              std::string::npos)
        << entries[4];
    EXPECT_NE(entries[4].find("MESSAGE_ID=b90d5bd6273c4ecc9088ff7f25aa5302\n"), std::string::npos);
    EXPECT_NE(entries[4].find("QBUPDATE_EXIT=0\n"), std::string::npos);
}

// On a terminal the download shows a bar of its size with bytes, rate and
// time left.
TEST_F(QbUpdateTest, OnATerminalTheProgressIsABar) {
    const fs::path source = sandbox.Root() / "source";
    std::string big(8 << 20, '\0');
    std::mt19937_64 random(3);
    for (char& c : big) {
        c = static_cast<char>(random() & 0xff);  // does not compress
    }
    MakeTree(source, {{"patch/app.bin", big}});
    qbpublish::TPublishOptions options;
    options.SourceDir = source.string();
    options.OutDir = ProjectDir().string();
    options.Date = "20261210";
    qbpublish::Publish(options);
    server->Route("/qbdata/.*/patch.zip", [this](const httplib::Request&, httplib::Response& r) {
        // Slow enough for the bar to be drawn a few times.
        auto data = std::make_shared<std::string>(kmtest::ReadTextFile(ProjectDir() / "patch.zip"));
        r.set_content_provider(data->size(), "application/zip",
                               [data](size_t offset, size_t length, httplib::DataSink& sink) {
                                   std::this_thread::sleep_for(std::chrono::milliseconds(20));
                                   sink.write(data->data() + offset,
                                              std::min<size_t>(length, 256 * 1024));
                                   return true;
                               });
    });
    int terminal = -1;
    const pid_t child = ::forkpty(&terminal, nullptr, nullptr, nullptr);
    if (child == 0) {
        ::execl(QBUPDATE_PATH, QBUPDATE_PATH, "--no-follow-up", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ASSERT_GT(child, 0);
    std::string screen;
    char buffer[4096];
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    for (;;) {
        const ssize_t n = ::read(terminal, buffer, sizeof buffer);
        if (n <= 0) {
            break;  // EIO once the program has ended
        }
        screen.append(buffer, static_cast<size_t>(n));
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "qbupdate did not end within the deadline";
            ::kill(child, SIGKILL);
            break;
        }
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(terminal);
    EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0) << screen;
    // A fraction of the package's size: per cent, bytes of the whole, rate,
    // time left.
    EXPECT_NE(screen.find("\rpatch    [#"), std::string::npos) << screen.substr(0, 2000);
    EXPECT_NE(screen.find(" MiB / 8.0 MiB  "), std::string::npos) << screen.substr(0, 2000);
    EXPECT_NE(screen.find("MiB/s  0:"), std::string::npos) << screen.substr(0, 2000);
    EXPECT_NE(screen.find(" left"), std::string::npos) << screen.substr(0, 2000);
    EXPECT_NE(screen.find("%  "), std::string::npos) << screen.substr(0, 2000);
    // The outcome line once, on standard output, after the bar is cleared.
    const size_t line = screen.find("patch: installed 20261210");
    EXPECT_NE(line, std::string::npos) << screen;
    EXPECT_EQ(screen.find("patch: installed 20261210", line + 1), std::string::npos) << screen;
}

// The vendor names a self-check: a release it fails on is taken back and
// said so, the next run leaves it alone, and the version before a release
// that passed is kept for a rollback by hand, which --status shows.
TEST_F(QbUpdateTest, ARollbackAfterAFailedSelfCheckAndByHand) {
    kmtest::WriteTextFile(InstallDir() / "check.sh",
                          "#!/bin/sh\nif grep -q BROKEN ../data/config/dev/d.txt; then\n"
                          "  echo \"dev says BROKEN\"; exit 3\nfi\n");
    fs::permissions(InstallDir() / "check.sh", fs::perms(0755));
    const auto publish = [this](const std::string& dev, const std::string& date) {
        const fs::path source = sandbox.Root() / ("source-" + date);
        MakeTree(source, {{"dev/d.txt", dev}, {"patch/app.bin", "v-" + date}});
        qbpublish::TPublishOptions options;
        options.SourceDir = source.string();
        options.OutDir = ProjectDir().string();
        options.Date = date;
        options.Check = {"check.sh", "", 20};
        qbpublish::Publish(options);
    };
    publish("one", "20261210");
    TExit run = RunQbUpdate({});
    ASSERT_EQ(run.code, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("self-check: passed\n"), std::string::npos) << run.out;

    publish("BROKEN two", "20261211");
    run = RunQbUpdate({});
    EXPECT_EQ(run.code, 1) << run.out << run.err;
    for (const char* type : {"dev", "patch"}) {
        EXPECT_NE(run.out.find(std::string(type) +
                               ": rolled back (-11): The update was taken back: the product's "
                               "self-check failed (status 3). dev says BROKEN\n"),
                  std::string::npos)
            << run.out;
    }
    EXPECT_NE(run.out.find("self-check: failed\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("self-check of the version put back: passed\n"), std::string::npos)
        << run.out;
    EXPECT_EQ(kmtest::ReadTextFile(DataDir() / "config/dev/d.txt"), "one");
    EXPECT_EQ(kmtest::ReadTextFile(InstallDir() / "app.bin"), "v-20261210");
    EXPECT_EQ(DateOf("dev"), "20261210");
    TExit status = RunQbUpdate({"--status", "--json"});
    EXPECT_EQ(FieldOf(status.out, "dev", "outcome"), "rolled-back") << status.out;
    EXPECT_EQ(FieldOf(status.out, "dev", "offered"), "20261211") << status.out;

    // Nothing is fetched again: the release is gone from the server too.
    fs::remove(ProjectDir() / "dev.zip");
    run = RunQbUpdate({"--json"});
    EXPECT_EQ(run.code, 0) << run.out << run.err;
    EXPECT_TRUE(JsonOf(run.out)["check"].is_null()) << run.out;
    // What the check took back stays named so: never current.
    for (const char* type : {"dev", "patch"}) {
        EXPECT_EQ(FieldOf(run.out, type, "outcome"), "taken-back") << run.out;
        EXPECT_EQ(FieldOf(run.out, type, "date"), "20261210") << run.out;
    }
    EXPECT_EQ(JsonOf(run.out)["meaning"], "install: nothing new; patch: 20261211 taken back")
        << run.out;

    publish("three", "20261212");
    run = RunQbUpdate({});
    ASSERT_EQ(run.code, 0) << run.out << run.err;
    status = RunQbUpdate({"--status"});
    EXPECT_NE(status.out.find("dev: previous version 20261210 kept (since "), std::string::npos)
        << status.out;
    EXPECT_NE(status.out.find("partner: no previous version kept\n"), std::string::npos)
        << status.out;

    run = RunQbUpdate({"--rollback", "all"});
    EXPECT_EQ(run.code, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("dev: 20261212 rolled back, 20261210 restored\n"), std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("patch: 20261212 rolled back, 20261210 restored\n"), std::string::npos)
        << run.out;
    EXPECT_EQ(kmtest::ReadTextFile(DataDir() / "config/dev/d.txt"), "one");
    EXPECT_EQ(kmtest::ReadTextFile(InstallDir() / "app.bin"), "v-20261210");
    EXPECT_EQ(DateOf("patch"), "20261210");
    run = RunQbUpdate({"--rollback", "dev"});
    EXPECT_EQ(run.code, 1) << run.out << run.err;
    EXPECT_EQ(run.out, "dev: no previous version kept\n");
    // The release taken back by hand is not offered again.
    const TExit check = RunQbUpdate({"--check"});
    EXPECT_EQ(check.code, 0) << check.out;
    EXPECT_NE(check.out.find("patch: 20261212 taken back on this machine at "), std::string::npos)
        << check.out;
    EXPECT_NE(check.out.find("dev: 20261212 taken back for the practice at "), std::string::npos)
        << check.out;
    // Only the types with nothing waiting are current.
    EXPECT_EQ(check.out.find("dev: current"), std::string::npos) << check.out;
    EXPECT_EQ(check.out.find("patch: current"), std::string::npos) << check.out;
    EXPECT_NE(check.out.find("partner: current\n"), std::string::npos) << check.out;
}

// A first release taken back on every type, then fixed by the vendor in
// the patch alone: the unchanged dev and partner keep their date and are
// never installed, and every output says so instead of "current".
TEST_F(QbUpdateTest, AFirstReleaseTakenBackStaysNamedWhenOnlyThePatchIsFixed) {
    kmtest::WriteTextFile(
        InstallDir() / "check.sh",
        "#!/bin/sh\nif grep -q BROKEN ../data/config/dev/d.txt; then exit 3; fi\n");
    fs::permissions(InstallDir() / "check.sh", fs::perms(0755));
    // One source tree, as a vendor keeps it: only the patch changes.
    const fs::path source = sandbox.Root() / "source";
    MakeTree(source, {{"dev/d.txt", "BROKEN"}, {"partner/p.txt", "p"}});
    const auto publish = [this, source](const std::string& app, const std::string& date) {
        kmtest::WriteTextFile(source / "patch/app.bin", app);
        qbpublish::TPublishOptions options;
        options.SourceDir = source.string();
        options.OutDir = ProjectDir().string();
        options.Date = date;
        options.Check = {"check.sh", "", 20};
        options.KeepUnchanged = true;  // as the qbpublish command does
        qbpublish::Publish(options);
    };
    publish("v1", "20261213");
    TExit run = RunQbUpdate({"--no-follow-up"});
    EXPECT_EQ(run.code, 1) << run.out << run.err;
    EXPECT_EQ(DateOf("dev"), "");

    publish("v2 fixed", "20261214");
    run = RunQbUpdate({"--no-follow-up"});
    EXPECT_EQ(run.code, 1) << run.out << run.err;
    EXPECT_EQ(kmtest::ReadTextFile(InstallDir() / "app.bin"), "v2 fixed");
    for (const char* type : {"dev", "partner"}) {
        SCOPED_TRACE(type);
        EXPECT_NE(run.out.find(std::string(type) + ": 20261213 taken back "), std::string::npos)
            << run.out;
        const TExit check = RunQbUpdate({"--check", "--json"});
        EXPECT_EQ(FieldOf(check.out, type, "outcome"), "taken-back") << check.out;
        EXPECT_EQ(FieldOf(check.out, type, "date"), "") << check.out;
        EXPECT_EQ(FieldOf(check.out, type, "offered"), "20261213") << check.out;
        const TExit status = RunQbUpdate({"--status", "--json"});
        EXPECT_EQ(FieldOf(status.out, type, "outcome"), "taken-back") << status.out;
    }
    // The install type, with nothing on offer, is the only one current.
    EXPECT_EQ(run.out.find("current"), run.out.find("install: current") + 9) << run.out;
    EXPECT_EQ(run.out.find("current", run.out.find("current") + 1), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("nothing installed"), std::string::npos) << run.out;
}

// The administrator holds the patch: --check and the run leave it, both
// saying so, until it is released.
TEST_F(QbUpdateTest, AHeldTypeWaitsUntilReleased) {
    PublishAll();
    TExit run = RunQbUpdate({"--hold", "patch"});
    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.out, "patch: held\n");
    const TExit check = RunQbUpdate({"--check", "--json"});
    EXPECT_EQ(FieldOf(check.out, "patch", "outcome"), "held") << check.out;
    EXPECT_EQ(FieldOf(check.out, "patch", "offered"), "20261210") << check.out;
    EXPECT_EQ(FieldOf(check.out, "dev", "outcome"), "checked-only") << check.out;
    run = RunQbUpdate({"--no-follow-up"});
    EXPECT_EQ(run.code, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("patch: held\n"), std::string::npos) << run.out;
    EXPECT_EQ(ReadTree(InstallDir()), (Tree{{"app.bin", "v1"}}));
    EXPECT_NE(RunQbUpdate({"--status"}).out.find("\nheld: patch\n"), std::string::npos);
    EXPECT_NE(RunQbUpdate({"--status", "--json"}).out.find(",\"held\":\"patch\""),
              std::string::npos);

    run = RunQbUpdate({"--unhold", "patch"});
    EXPECT_EQ(run.out, "patch: released\n");
    run = RunQbUpdate({"--no-follow-up"});
    EXPECT_NE(run.out.find("patch: installed 20261210"), std::string::npos) << run.out;
}

TEST(QbUpdateArguments, WrongOptionsExitTwoWithAMessage) {
    const struct {
        std::vector<std::string> args;
        int code;
        const char* says;
    } cases[] = {
        {{"--help"}, 0, "usage: qbupdate"},
        {{"--version"}, 0, "qbupdate "},
        {{"--frobnicate"}, 2, "unknown option \"--frobnicate\""},
        {{"--timeout"}, 2, "--timeout needs a number of seconds"},
        {{"--timeout", "soon"}, 2, "--timeout takes a positive number of seconds"},
        {{"--timeout", "0"}, 2, "--timeout takes a positive number of seconds"},
        {{"check"}, 2, "unknown option \"check\""},
        {{"--rollback", "install"}, 2, "--rollback takes dev, partner, patch or all"},
        {{"--rollback"}, 2, "--rollback takes dev, partner, patch or all"},
        {{"--rollback", "dev", "--check"}, 2, "exclude each other"},
        {{"--max-age", "3"}, 2, "--max-age goes with --from"},
        {{"--hold", "all"}, 2, "--hold takes patch or install"},
        // dev and partner are the practice's: a machine's hold would half-apply.
        {{"--hold", "dev"}, 2, "dev is the practice's: use --practice hold dev"},
        {{"--unhold", "partner"}, 2, "partner is the practice's: use --practice unhold partner"},
        {{"--practice", "hold", "patch"}, 2, "patch is each machine's"},
        {{"--practice", "defer", "400", "dev"}, 2, "--practice defer takes 0 to 365 days"},
        {{"--practice", "channel", "beta"}, 2, "needs a value and a type"},
        {{"--practice", "freeze", "dev"}, 2, "--practice takes hold TYPE"},
        {{"--allow", "install", "20261210"}, 2, "--allow takes dev, partner or patch"},
        {{"--allow", "dev"}, 2, "--allow needs a type and the date"},
        {{"--from", "/media/stick", "--max-age", "0"}, 2, "--max-age takes 1 to 3650 days"},
        // A number is its digits alone: no sign, no blank, no rest, nothing
        // beyond what its type holds.
        {{"--timeout", "+5"}, 2, "--timeout takes a positive number of seconds, not \"+5\""},
        {{"--timeout", " 5"}, 2, "--timeout takes a positive number of seconds, not \" 5\""},
        {{"--timeout", "5x"}, 2, "--timeout takes a positive number of seconds, not \"5x\""},
        {{"--timeout", "99999999999999999999"}, 2, "--timeout takes a positive number of seconds"},
        // A limit the run's deadline cannot hold would stop every run at once.
        {{"--timeout", "9300000000"}, 2, "--timeout takes a positive number of seconds"},
        {{"--from", "/media/stick", "--max-age", "+5"}, 2, "--max-age takes 1 to 3650 days"},
        {{"--from", "/media/stick", "--max-age", " 5"}, 2, "--max-age takes 1 to 3650 days"},
        {{"--from", "/media/stick", "--max-age", "5x"}, 2, "--max-age takes 1 to 3650 days"},
        {{"--practice", "defer", "+5", "dev"}, 2, "--practice defer takes 0 to 365 days"},
        {{"--practice", "defer", " 5", "dev"}, 2, "--practice defer takes 0 to 365 days"},
        {{"--practice", "defer", "-0", "dev"}, 2, "--practice defer takes 0 to 365 days"},
    };
    for (const auto& c : cases) {
        const TExit run = RunQbUpdate(c.args);
        EXPECT_EQ(run.code, c.code) << c.args[0];
        EXPECT_NE((run.out + run.err).find(c.says), std::string::npos) << run.out << run.err;
    }
}

}  // namespace
