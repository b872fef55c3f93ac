// Releases in waves and the practice's say in when, with the real qbupdate
// program on a practice's workstations (one shared data folder).

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Publisher.h"
#include "QbUpdateRunner.h"
#include "quorbel/descriptor/Rollout.h"
#include "quorbel/integrity/PublishedTime.h"
#include "quorbel/model/Product.h"
#include "support/FileTree.h"
#include "support/Sandbox.h"
#include "support/TestHttpServer.h"

namespace {

namespace fs = std::filesystem;
using kmtest::MakeTree;
using kmtest::ReadTextFile;
using qbtest::TExit;

constexpr const char* kDate = "20261220";
constexpr const char* kPracticeId = "0123456789abcdef0123456789abcdef";

std::string Now(std::chrono::hours shift = std::chrono::hours(0)) {
    return qb::PublishedTimeOf(std::chrono::system_clock::now() + shift);
}

class QbUpdateRolloutTest : public ::testing::Test {
  protected:
    void SetUp() override {
        server.emplace(kmtest::TTestServerOptions{.port = QBUPDATE_PORT});
        server->ServeDirectory(sandbox.Root() / "server", "/");
        MakeTree(sandbox.Root() / "source", {{"patch/app.bin", "v2"}});
    }
    fs::path ProjectDir() const { return sandbox.Root() / "server/qbdata" / qb::kInstallerProject; }
    fs::path IdFile() const { return sandbox.Root() / "data/config/~qbstatus/practice.id"; }
    // The practice as a test knows it: its id, and so its place in this
    // release's waves.
    int Place() { return qb::PracticePlace(kPracticeId, "patch", kDate); }
    void KnownPractice() { MakeTree(IdFile().parent_path(), {{"practice.id", kPracticeId}}); }

    void Publish(const std::function<void(qbpublish::TPublishOptions&)>& change = {}) {
        qbpublish::TPublishOptions options;
        options.SourceDir = (sandbox.Root() / "source").string();
        options.OutDir = ProjectDir().string();
        options.Date = kDate;
        if (change) {
            change(options);
        }
        qbpublish::Publish(options);
    }
    // Waves from now: the practice's place only in a day's time.
    void PublishJustPastThePractice() {
        Publish([&](qbpublish::TPublishOptions& options) {
            options.Rollouts["patch"] = {true, false, Now(),
                                         *qb::ParseWaves(std::to_string(Place()) + "@0m,100@1d")};
        });
    }
    TExit RunOn(const std::string& station, const std::vector<std::string>& args,
                const std::vector<std::pair<std::string, std::string>>& values = {}) {
        return qbtest::RunOnWorkstation(sandbox.Root() / station, sandbox.Root() / "data", args,
                                        values);
    }
    std::string Installed(const std::string& station) {
        return ReadTextFile(sandbox.Root() / station / "install/app.bin");
    }

    kmtest::Sandbox sandbox;
    std::optional<kmtest::TestHttpServer> server;
};

// A release whose wave has not reached the practice is "not yet": the run
// installs nothing and ends well, the check says when, JSON gives the place;
// once the wave reaches it, it installs.
TEST_F(QbUpdateRolloutTest, ANotYetReleaseWaitsForThePracticesWave) {
    KnownPractice();
    PublishJustPastThePractice();
    const std::string place = std::to_string(Place()) + " %";
    TExit run = RunOn("a", {});
    EXPECT_EQ(run.code, 0) << run.out << run.err;
    EXPECT_NE(
        run.out.find(std::string("patch: not yet ") + kDate + ": wave at " + place + " until "),
        std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find(", this practice at " + place), std::string::npos) << run.out;
    EXPECT_EQ(Installed("a"), "v1");
    TExit check = RunOn("a", {"--check", "--json"});
    EXPECT_EQ(check.code, 0) << check.out;
    const nlohmann::json patch = qbtest::TypeIn(check.out, "patch");
    EXPECT_EQ(patch.value("outcome", ""), "not-yet") << check.out;
    EXPECT_FALSE(patch["timing"].value("dueAt", "").empty()) << check.out;
    EXPECT_NE(check.out.find("\"place\":" + std::to_string(Place()) + ","), std::string::npos)
        << check.out;

    Publish([&](qbpublish::TPublishOptions& options) {
        options.Rollouts["patch"] = {true, false, Now(),
                                     *qb::ParseWaves(std::to_string(Place() + 1) + "@0m")};
    });
    check = RunOn("a", {"--check"});
    EXPECT_EQ(check.code, 10) << check.out;
    run = RunOn("a", {});
    EXPECT_EQ(run.code, 0) << run.out << run.err;
    EXPECT_EQ(Installed("a"), "v2");
}

// The vendor's levers: a halt stops the release for everyone not on it, a
// critical release skips the waves, and without a rollout everything is as
// it always was.
TEST_F(QbUpdateRolloutTest, HaltCriticalAndNoRollout) {
    KnownPractice();
    const struct {
        const char* name;
        std::function<void(qbpublish::TPublishOptions&)> change;
        const char* said;
        std::string installed;
    } cases[] = {
        {"halted",
         [](qbpublish::TPublishOptions& options) {
             options.Rollouts["patch"] = {true, true, "", {}};
         },
         "patch: not yet 20261220: halted by the vendor, this practice at ", "v1"},
        // A halt stops a critical release too.
        {"critical and halted",
         [](qbpublish::TPublishOptions& options) {
             options.Rollouts["patch"] = {true, true, "", {}};
             options.Critical.insert("patch");
         },
         "patch: not yet 20261220: halted by the vendor, this practice at ", "v1"},
        {"critical",
         [](qbpublish::TPublishOptions& options) {
             options.Rollouts["patch"] = {true, false, Now(), *qb::ParseWaves("0@0m,100@30d")};
             options.Critical.insert("patch");
         },
         "patch: installed 20261220", "v2"},
        {"no rollout", {}, "patch: installed 20261220", "v2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string station = std::string("ws-") + c.name;
        Publish(c.change);
        const TExit run = RunOn(station, {});
        EXPECT_EQ(run.code, 0) << run.out << run.err;
        EXPECT_NE(run.out.find(c.said), std::string::npos) << run.out;
        EXPECT_EQ(Installed(station), c.installed);
    }
}

// A halt needs no place: a practice without an id gets none for it.
TEST_F(QbUpdateRolloutTest, AHaltMakesNoPracticeId) {
    Publish([](qbpublish::TPublishOptions& options) {
        options.Rollouts["patch"] = {true, true, "", {}};
    });
    const TExit run = RunOn("a", {});
    EXPECT_EQ(run.code, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("patch: not yet 20261220: halted by the vendor\n"), std::string::npos)
        << run.out;
    EXPECT_FALSE(fs::exists(IdFile()));
}

// The first run makes the practice's id in the shared data folder; every
// workstation reads it there and decides alike.
TEST_F(QbUpdateRolloutTest, TheWorkstationsOfAPracticeDecideAlike) {
    Publish([&](qbpublish::TPublishOptions& options) {
        options.Rollouts["patch"] = {true, false, Now(), *qb::ParseWaves("50@0m,100@1d")};
    });
    const TExit first = RunOn("a", {"--check", "--json"});
    const std::string id = ReadTextFile(IdFile());
    ASSERT_EQ(id.size(), 33u) << id;
    const bool due = qb::PracticePlace(id.substr(0, 32), "patch", kDate) < 50;
    for (const char* station : {"a", "b", "c"}) {
        SCOPED_TRACE(station);
        const TExit run = RunOn(station, {});
        EXPECT_EQ(run.code, 0) << run.out << run.err;
        EXPECT_EQ(Installed(station), due ? "v2" : "v1");
    }
    EXPECT_EQ(ReadTextFile(IdFile()), id);
    EXPECT_EQ(first.code, due ? 10 : 0) << first.out;
}

// A run tells the vendor how the release fared, with the practice's place
// in its waves rounded down to tens and nothing else; ReportOutcomes=0 on
// the machine, a check and a release not yet due send nothing.
TEST_F(QbUpdateRolloutTest, OutcomeReportsCarryTheWaveAndCanBeTurnedOff) {
    KnownPractice();
    Publish([&](qbpublish::TPublishOptions& options) {
        options.Rollouts["patch"] = {true, false, Now(),
                                     *qb::ParseWaves(std::to_string(Place() + 1) + "@0m,100@1d")};
    });
    const auto reports = [&] {
        std::vector<std::string> targets;
        for (const kmtest::TSeenRequest& request : server->Requests()) {
            if (request.path.starts_with("/report/")) {
                targets.push_back(request.target);
            }
        }
        return targets;
    };
    ASSERT_EQ(RunOn("silent", {}, {{"ReportOutcomes", "0"}}).code, 0);
    EXPECT_EQ(Installed("silent"), "v2");
    ASSERT_EQ(RunOn("checking", {"--check"}).code, 10);  // the release waits
    EXPECT_EQ(reports(), std::vector<std::string>{});

    ASSERT_EQ(RunOn("reporting", {}).code, 0);
    EXPECT_EQ(Installed("reporting"), "v2");
    EXPECT_EQ(reports(), std::vector<std::string>{
                             std::string("/report/") + qb::kInstallerProject + "/patch/" + kDate +
                             "/installed?wave=" + std::to_string(Place() / 10 * 10)});
}

// The administrator's levers, each in the machine's settings: a deferral
// without waves counts from the first sight; outside the install hours a
// run only checks.
TEST_F(QbUpdateRolloutTest, DeferralAndInstallHours) {
    Publish();
    TExit run = RunOn("deferring", {}, {{"DeferDays", "2"}});
    EXPECT_EQ(run.code, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("patch: deferred 20261220: 2 days until " +
                           Now(std::chrono::hours(48)).substr(0, 10)),
              std::string::npos)
        << run.out;
    EXPECT_EQ(Installed("deferring"), "v1");
    const TExit status = RunOn("deferring", {"--status"});
    EXPECT_NE(status.out.find("deferred: 2 days"), std::string::npos) << status.out;

    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm local{};
    localtime_r(&now, &local);
    // An hour that is not now: the two hours after the coming one.
    const std::string hours =
        std::to_string((local.tm_hour + 2) % 24) + "-" + std::to_string((local.tm_hour + 3) % 24);
    const fs::path metrics = sandbox.Root() / "nightly.prom";
    run = RunOn("nightly", {"--metrics", metrics.string()}, {{"InstallHours", hours}});
    EXPECT_EQ(run.code, 0) << run.out << run.err;
    EXPECT_NE(run.err.find("outside the install hours " + hours + ": checked only"),
              std::string::npos)
        << run.err;
    EXPECT_NE(run.out.find("patch: 20261220 waits\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("result: -101101 (checked only; waiting: patch)\n"), std::string::npos)
        << run.out;
    EXPECT_EQ(Installed("nightly"), "v1");
    // A run that only checked leaves its record as any run does.
    EXPECT_NE(ReadTextFile(metrics).find("qbupdate_checked_only 1\n"), std::string::npos);
    EXPECT_NE(ReadTextFile(metrics).find(
                  "qbupdate_type_outcome{type=\"patch\",outcome=\"checked-only\"} 1\n"),
              std::string::npos);
    const TExit recorded = RunOn("nightly", {"--status", "--json"});
    EXPECT_EQ(qbtest::JsonOf(recorded.out).value("checkedOnly", false), true) << recorded.out;
    EXPECT_EQ(qbtest::FieldOf(recorded.out, "patch", "outcome"), "checked-only") << recorded.out;
    // Hours that are no hours are said on every run, not only under --debug.
    run = RunOn("badhours", {}, {{"InstallHours", "25-7"}});
    EXPECT_NE((run.out + run.err).find("InstallHours"), std::string::npos) << run.out << run.err;
}

}  // namespace
