// qbpublish watch on access logs as a vendor's server writes them: it halts
// a published release exactly when the failures among the practices that
// took it are above the threshold with confidence, signs the halt, repeats
// nothing, reads each line once across runs and rotations, and writes
// counts that Prometheus's own tools read.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "QbPublishRunner.h"
#include "common/web/KmWeb.h"
#include "support/FileTree.h"
#include "support/NginxServer.h"
#include "support/Sandbox.h"

namespace {

namespace fs = std::filesystem;
using qbtest::TPublishExit;

// Project name that goes into every report path, every published folder and the project label the
// Prometheus series are expected to carry.
constexpr const char* kProject = "quorbel";

// count report lines as nginx logs them.
std::string Reports(const std::string& type, const std::string& date, const std::string& outcome,
                    int count, const std::string& query = "?wave=0",
                    const std::string& project = kProject) {
    // The lines are identical apart from the client address, whose last number is i % 250 so it
    // stays within 0..249. For example, Reports("patch", "D1", "failed", 2) gives two
    // newline-ended GET lines for /report/quorbel/patch/D1/failed?wave=0, from .0 and .1.
    std::string lines;
    for (int i = 0; i < count; ++i) {
        // An empty query makes a report with no wave, while a query such as "?wave=35" or "?id=1"
        // makes a line that is not a report at all.
        lines += "198.51.100." + std::to_string(i % 250) +
                 " - - [13/Dec/2026:10:00:00 +0000] \"GET /report/" + project + "/" + type + "/" +
                 date + "/" + outcome + query + " HTTP/1.1\" 404 153 \"-\" \"QbOnlineUpdater\"\n";
    }
    return lines;
}

void Append(const fs::path& file, const std::string& text) {
    // The temporary stream is flushed and closed at the end of this statement, so the appended
    // bytes are in the file before the next watch run reads it.
    std::ofstream(file, std::ios::app | std::ios::binary) << text;
}

// The element of type in a descriptor.
std::string Element(const std::string& descriptor, const std::string& type) {
    // Returns the text from the first opening tag up to, but not including, the first closing tag,
    // so "<patch><halted/></patch>" yields "<patch><halted/>". It returns an empty string when
    // either tag is missing, which makes every find on it fail.
    const size_t start = descriptor.find("<" + type + ">");
    const size_t end = descriptor.find("</" + type + ">");
    return start == std::string::npos || end == std::string::npos
               ? std::string()
               : descriptor.substr(start, end - start);
}

// Every test gets its own temporary directory holding a source tree, a vendor key and the releases
// published from them.
class QbPublishWatchTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Two types, patch and dev, so a test can check that a halt touches only the type it
        // names.
        kmtest::MakeTree(dir.Path() / "source", {{"patch/app.bin", "v1"}, {"dev/d.txt", "dev"}});
        const TPublishExit made = Run({"keygen", Key()});
        ASSERT_EQ(made.code, 0) << made.err;
        // Keeps the first line of keygen's output as the public key that verify later takes. If
        // there is no newline, find returns npos and the whole output is kept.
        publicLine = made.out.substr(0, made.out.find('\n'));
    }
    TPublishExit Run(const std::vector<std::string>& args) {
        return qbtest::RunQbPublish(args, dir.Path());
    }
    std::string Key() const { return (dir.Path() / "vendor.pem").string(); }
    // A signed release D1 of patch (in waves) and dev (critical) in a
    // project folder of its own.
    std::string PublishRelease(const std::string& name) {
        // Each release lives in dir/<name>/qbdata/quorbel, so the watch state at
        // out/../../watch-state.json is one file per release.
        const std::string out = (dir.Path() / name / "qbdata" / kProject).string();
        // Date D1 is fixed so that the report lines can name it. Patch is rolled out in waves, and
        // dev is marked critical.
        const TPublishExit published =
            Run({"--date", "D1", "--sign-key", Key(), "--rollout", "patch=10@0m,100@7d",
                 "--critical", "dev", (dir.Path() / "source").string(), out});
        // EXPECT rather than ASSERT because gtest's ASSERT macros can only return from void
        // functions.
        EXPECT_EQ(published.code, 0) << published.err;
        return out;
    }
    TPublishExit Watch(const std::string& out, const std::vector<std::string>& logs,
                       std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {"watch", out,       "--sign-key",
                                         Key(),   "--state", out + "/../../watch-state.json"};
        for (const std::string& log : logs) {
            // Each log is passed as its own --log option, in the order given.
            args.insert(args.end(), {"--log", log});
        }
        args.insert(args.end(), extra.begin(), extra.end());
        return Run(args);
    }

    kmtest::TempDir dir;
    std::string publicLine;
};

TEST_F(QbPublishWatchTest, HaltsExactlyWhenTheFailuresAreSure) {
    // The explicit length of 11 keeps the embedded NUL byte. The last piece is a 100000-character
    // line that merely contains a report path with no address or method in front of it.
    std::string garbage = std::string("\x00\xff\x01 binary\n", 11) + "\n" +
                          "not a log line at all \"GET\n" + std::string(100000, 'x') +
                          "/report/quorbel/patch/D1/failed?wave=0 HTTP/1.1\" 404 1\n";
    const struct {
        const char* name;
        std::string log;
        std::vector<std::string> extra;
        // Which type the case expects to find halted, with the other type left untouched.
        const char* halted;  // the type halted, "" for none
        int code;
        // Text expected somewhere in stdout or stderr.
        const char* said;
    } cases[] = {
        {"too few reports", Reports("patch", "D1", "failed", 19), {}, "", 0, "too few reports"},
        {"a raw rate above the threshold, not yet sure",
         Reports("patch", "D1", "installed", 19) + Reports("patch", "D1", "failed", 1),
         {},
         "",
         0,
         "5.0% (1.1%)  ok"},
        {"a bad release",
         Reports("patch", "D1", "installed", 40) + Reports("patch", "D1", "rolled-back", 4) +
             Reports("patch", "D1", "refused", 3, "?wave=90") +
             Reports("patch", "D1", "failed", 3, ""),
         {},
         "patch",
         0,
         "or more of the practices that took it (10 of 50)"},
        {"a good release",
         Reports("patch", "D1", "installed", 997) + Reports("patch", "D1", "failed", 3),
         {},
         "",
         0,
         "0.3% (0.1%)  ok"},
        {"four failures among the first twenty",
         Reports("patch", "D1", "installed", 16) + Reports("patch", "D1", "failed", 4),
         {},
         "",
         0,
         "20.0% (9.3%)  not yet sure: fewer than 5 failures"},
        {"a lower threshold halts it",
         Reports("patch", "D1", "installed", 994) + Reports("patch", "D1", "failed", 6),
         {"--halt-above", "0.05%", "--min-reports", "1000"},
         "patch",
         0,
         "halted patch D1"},
        {"a critical release",
         Reports("dev", "D1", "installed", 40) + Reports("dev", "D1", "rolled-back", 10),
         {},
         "",
         2,
         "warning: dev D1 is critical and fails"},
        {"a critical release, told to halt it",
         Reports("dev", "D1", "installed", 40) + Reports("dev", "D1", "rolled-back", 10),
         {"--halt-critical"},
         "dev",
         0,
         "halted dev D1 (critical)"},
        {"an older release",
         Reports("patch", "D0", "failed", 50) + Reports("patch", "D1", "installed", 30),
         {},
         "",
         0,
         "not published"},
        {"foreign lines and garbage",
         Reports("patch", "D1", "installed", 30) +
             Reports("patch", "D1", "failed", 20, "", "other") +
             Reports("patch", "D1", "failed", 20, "?wave=35") +
             Reports("patch", "D1", "failed", 20, "?id=1") +
             Reports("patch", "D1", "exploded", 20) + Reports("other", "D1", "failed", 20) +
             "198.51.100.1 - - [13/Dec/2026:10:00:00 +0000] \"POST /report/quorbel/patch/D1/failed "
             "HTTP/1.1\" 404 1 \"-\" \"x\"\n"
             "198.51.100.1 - - [13/Dec/2026:10:00:00 +0000] \"GET /qbdata/quorbel/configinfo.xml "
             "HTTP/1.1\" 200 1 \"-\" \"QbOnlineUpdater/1.0.0\"\n" +
             garbage + Reports("patch", "D1", "failed", 1).substr(0, 120),
         {},
         "",
         0,
         "0.0% (0.0%)  ok"},
    };
    // Case counter that gives each case its own release folder, log and state file, so no halt or
    // read offset leaks into the next case.
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string out = PublishRelease("case-" + std::to_string(++n));
        const fs::path log = dir.Path() / ("case-" + std::to_string(n)) / "access.log";
        kmtest::MakeTree(log.parent_path(), {{"access.log", c.log}});
        const std::string before = kmtest::ReadTextFile(fs::path(out) / "configinfo.xml");
        // Cases with no halt expect 19 reports to be too few and 20 to be enough. The bad release
        // counts 4 rolled-back, 3 refused and 3 failed as 10 failures among its 50 reports. Four
        // failures in twenty (20%) still do not halt, since the output asks for 5. Dev, being
        // critical, only warns with exit code 2 unless --halt-critical is given.
        const TPublishExit watched = Watch(out, {log.string()}, c.extra);
        EXPECT_EQ(watched.code, c.code) << watched.out << watched.err;
        // Either stream is searched, since the expected text may be printed to stdout or to
        // stderr.
        EXPECT_NE((watched.out + watched.err).find(c.said), std::string::npos)
            << watched.out << watched.err;
        const std::string after = kmtest::ReadTextFile(fs::path(out) / "configinfo.xml");
        for (const char* type : {"patch", "dev"}) {
            // Checks both types in every case: only the type the case names may carry <halted/>.
            const bool halted = Element(after, type).find("<halted/>") != std::string::npos;
            EXPECT_EQ(halted, std::string(c.halted) == type) << type << "\n" << after;
        }
        if (std::string(c.halted).empty()) {
            // With no halt, the descriptor must stay byte for byte as published.
            EXPECT_EQ(after, before);
            continue;
        }
        // The halted element carries no <critical/> mark, and this holds for dev halted under
        // --halt-critical as well.
        EXPECT_EQ(Element(after, c.halted).find("<critical/>"), std::string::npos);
        // The rewritten descriptor must still verify against the key made in SetUp, which shows
        // the halt was signed.
        const TPublishExit verified = Run({"verify", out, "--key", publicLine});
        EXPECT_EQ(verified.code, 0) << verified.out;
        // Again: nothing new to count, nothing more to do.
        const TPublishExit again = Watch(out, {log.string()}, c.extra);
        EXPECT_EQ(again.code, 0) << again.out << again.err;
        EXPECT_EQ(again.out.find("halted " + std::string(c.halted)), std::string::npos)
            << again.out;
        EXPECT_EQ(kmtest::ReadTextFile(fs::path(out) / "configinfo.xml"), after);
    }
}

// A share is digits with at most one point, a number of reports or days
// digits alone: nothing else is read as one, and nothing is watched.
TEST_F(QbPublishWatchTest, WrongNumbersAreRefusedWithTheOptionsMessage) {
    const std::string out = PublishRelease("numbers");
    // "100" and "0.0" fail the range, while "+2", " 2", "1e1", "2,5" and the like fail the form
    // that is checked before any value is read.
    constexpr const char* kShare = "--halt-above takes a share above 0 and below 100 %, such as 2%";
    const struct {
        const char* option;
        const char* value;
        const char* says;
    } cases[] = {
        {"--halt-above", "+2", kShare},
        {"--halt-above", " 2", kShare},
        {"--halt-above", "2 %", kShare},
        {"--halt-above", "2x", kShare},
        {"--halt-above", "-2", kShare},
        {"--halt-above", "nan", kShare},
        {"--halt-above", "inf", kShare},
        {"--halt-above", "1e1", kShare},
        {"--halt-above", "2,5", kShare},
        {"--halt-above", "1.2.3", kShare},
        {"--halt-above", "100", kShare},
        {"--halt-above", "0.0", kShare},
        {"--min-reports", "+5", "--min-reports takes a positive number"},
        {"--min-reports", "5x", "--min-reports takes a positive number"},
        {"--expires", " 5", "--expires takes a positive number of days up to 366"},
        {"--expires", "367", "--expires takes a positive number of days up to 366"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.option) + " \"" + c.value + "\"");
        // No log is made in this test; the options are expected to be refused before any log is
        // read.
        const TPublishExit run =
            Watch(out, {(dir.Path() / "access.log").string()}, {c.option, c.value});
        EXPECT_EQ(run.code, 1);
        // Every refusal quotes the rejected value after the message, for example `, not "2x"`.
        EXPECT_NE(run.err.find(std::string(c.says) + ", not \"" + c.value + "\""),
                  std::string::npos)
            << run.err;
        // No state file means the watch stopped before doing any work.
        EXPECT_FALSE(fs::exists(fs::path(out) / "../../watch-state.json"));
    }
}

// A release the vendor published again after the watch halted it stays
// released: the watch never fights the vendor.
TEST_F(QbPublishWatchTest, AReleaseReleasedAfterAHaltIsNotHaltedAgain) {
    const std::string out = PublishRelease("vendor");
    const fs::path log = dir.Path() / "access.log";
    // 30 failures and nothing else, which is enough reports and far enough above the threshold to
    // halt patch.
    kmtest::MakeTree(dir.Path(), {{"access.log", Reports("patch", "D1", "failed", 30)}});
    ASSERT_EQ(Watch(out, {log.string()}).code, 0);
    ASSERT_NE(
        Element(kmtest::ReadTextFile(fs::path(out) / "configinfo.xml"), "patch").find("<halted/>"),
        std::string::npos);
    // Publishing again with no --date and a full rollout stands in for the vendor releasing patch
    // once more.
    ASSERT_EQ(Run({"--sign-key", Key(), "--rollout", "patch=100@0m",
                   (dir.Path() / "source").string(), out})
                  .code,
              0);
    // The state records the earlier halt, so this run reports the re-release instead of halting
    // again on the same failures.
    const TPublishExit watched = Watch(out, {log.string()});
    EXPECT_EQ(watched.code, 0) << watched.err;
    EXPECT_NE(watched.out.find("released again after a halt: not halted again"), std::string::npos)
        << watched.out;
    EXPECT_EQ(
        Element(kmtest::ReadTextFile(fs::path(out) / "configinfo.xml"), "patch").find("<halted/>"),
        std::string::npos);
}

// What a log gains is read once, also across a rotation that renames it,
// and an unfinished last line waits for the next run; the counts reach
// Prometheus through node_exporter's textfile collector.
TEST_F(QbPublishWatchTest, EachLineCountsOnceAndTheCountsScrape) {
    const std::string out = PublishRelease("rotation");
    const fs::path logs = dir.Path() / "logs";
    const fs::path metrics = dir.Path() / "metrics";
    fs::create_directories(metrics);
    const std::string prom = (metrics / "qbpublish.prom").string();
    // Runs the watch quietly and returns the installed, wave 0 count from the .prom file, or -1 if
    // that series is missing. A minimum of 1000 reports keeps these runs from ever reaching a halt
    // decision.
    const auto installed = [&](const std::vector<std::string>& args) {
        const TPublishExit watched =
            Watch(out, args, {"--prom", prom, "--min-reports", "1000", "--quiet"});
        EXPECT_EQ(watched.code, 0) << watched.err;
        EXPECT_EQ(watched.out, "");
        const std::string text = kmtest::ReadTextFile(prom);
        const std::string series =
            "qbpublish_field_reports_total{project=\"quorbel\",type=\"patch\",date=\"D1\","
            "wave=\"0\",outcome=\"installed\"} ";
        const size_t at = text.find(series);
        // stoi reads the digits that follow the series name and the space, and stops at the
        // newline.
        return at == std::string::npos
                   ? -1
                   : std::stoi(text.substr(at + series.size(), text.find('\n', at)));
    };
    const std::string line = Reports("patch", "D1", "installed", 1);
    // Fifteen whole lines plus the first 40 bytes of a sixteenth that has no newline yet.
    kmtest::MakeTree(
        logs, {{"access.log", Reports("patch", "D1", "installed", 15) + line.substr(0, 40)}});
    const std::string access = (logs / "access.log").string();
    const std::string rotated = (logs / "access.log.1").string();
    // The unfinished line is not counted and waits for the next run.
    EXPECT_EQ(installed({access}), 15);
    // A second run with nothing new leaves the total at 15.
    EXPECT_EQ(installed({access}), 15);
    // This completes the waiting line and adds 4 more: 15 + 1 + 4 = 20.
    Append(logs / "access.log", line.substr(40) + Reports("patch", "D1", "installed", 4));
    EXPECT_EQ(installed({access}), 20);
    // These 2 lines land in the file just before it is renamed, so no run has read them.
    Append(logs / "access.log", Reports("patch", "D1", "installed", 2));
    fs::rename(access, rotated);
    kmtest::MakeTree(logs, {{"access.log", Reports("patch", "D1", "installed", 3)}});
    // The unread tail of the rotated file plus the 3 lines of the new file: 20 + 2 + 3 = 25.
    EXPECT_EQ(installed({access, rotated}), 25);
    EXPECT_EQ(installed({access, rotated}), 25);

    // Prometheus's own reading of the file.
    if (fs::exists("/usr/bin/promtool")) {
        // std::system returns a wait status, and WEXITSTATUS takes promtool's exit code from it.
        const int status =
            std::system(("/usr/bin/promtool check metrics < " + prom + " >/dev/null 2>&1").c_str());
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
    const char* exporter = "/usr/bin/prometheus-node-exporter";
    if (!fs::exists(exporter)) {
        // The checks above have already run by the time the rest is skipped.
        GTEST_SKIP() << "prometheus-node-exporter is not installed (scripts/setup installs it)";
    }
    const int port = kmtest::FreeLoopbackPort();
    const std::string listen = "--web.listen-address=127.0.0.1:" + std::to_string(port);
    const std::string directory = "--collector.textfile.directory=" + metrics.string();
    // Default collectors are disabled, so the scrape reflects only the textfile directory. The
    // const_casts satisfy posix_spawn's char* const[] parameter, and the array ends in nullptr as
    // exec requires.
    std::vector<char*> argv = {const_cast<char*>(exporter),
                               const_cast<char*>("--collector.disable-defaults"),
                               const_cast<char*>("--collector.textfile"),
                               const_cast<char*>(directory.c_str()),
                               const_cast<char*>(listen.c_str()),
                               nullptr};
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, exporter, nullptr, nullptr, argv.data(), nullptr), 0);
    std::string scraped;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Polls every 50 ms for up to 30 s, treating an empty answer as "not listening yet".
    while (scraped.empty() && std::chrono::steady_clock::now() < end) {
        scraped =
            km::DownloadString("http://127.0.0.1:" + std::to_string(port) + "/metrics", false);
        if (scraped.empty()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    // Asserted only after the exporter has been stopped and reaped, so a failure here leaves no
    // process behind.
    ASSERT_FALSE(scraped.empty()) << "node_exporter never answered";
    // A scrape error of 0 means the collector parsed the .prom file.
    EXPECT_NE(scraped.find("node_textfile_scrape_error 0"), std::string::npos) << scraped;
    // In the exporter's output the labels appear sorted by name, not in the order the .prom file
    // uses.
    EXPECT_NE(scraped.find("qbpublish_field_reports_total{date=\"D1\",outcome=\"installed\","
                           "project=\"quorbel\",type=\"patch\",wave=\"0\"} 25"),
              std::string::npos)
        << scraped;
    // No halt happened in this test, so the halted gauge for patch D1 reads 0.
    EXPECT_NE(
        scraped.find("qbpublish_field_halted{date=\"D1\",project=\"quorbel\",type=\"patch\"} 0"),
        std::string::npos)
        << scraped;
}

}  // namespace
