// What a run would do, without one: the check fetches the descriptors and
// nothing else, decides each type of the request as a run does (what a run
// would install waits, "checked-only"), leaves the product and its records
// as they were, and ends at a stop or the run's time limit with every type
// stopped.

#include "quorbel/run/UpdateCheck.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "UpdateRunFixture.h"
#include "common/base/KmException.h"
#include "quorbel/run/PracticeRecord.h"

namespace {

using qb::TOutcome;

// Fixture that offers every type of both projects at D1 and records partner as installed at D1, so
// that a check reports partner current while it reports the other types of kProject checked-only.
class UpdateCheckTest : public qbtest::UpdateRunFixture {
  protected:
    void SetUp() override {
        UpdateRunFixture::SetUp();
        // Offer runs after the base SetUp; the partner record below then matches the offered D1.
        Offer();
        // partner: what is on offer is installed already.
        settings.Values[qb::LastConfigUpdateRegKey(kProject, "partner")] = "D1";
    }

    // Every type on offer, of both projects, from packages that are
    // nowhere: a check that fetched one would fail.
    void Offer() {
        // The same descriptor goes to kProject and to the default project, so either project's
        // check finds all four types on offer.
        const std::string descriptor = Descriptor({{"dev", "dev.zip"},
                                                   {"partner", "partner.zip"},
                                                   {"patch", "patch.zip"},
                                                   {"install", "install.zip"}});
        WriteDescriptor(descriptor);
        WriteDescriptor(descriptor, qb::kDefaultProjectName);
    }

    // The world keeps the real fetcher and clock but uses the fixture's settings, so anything the
    // check recorded would show in settings.Values; by default the check runs in installer mode
    // without deferral.
    qb::TRunReport Check(bool installerMode = true, bool deferInstall = false,
                         const std::function<bool()>& stop = {}) {
        const qb::TWorld real = qb::RealWorld();
        const qb::TWorld world{real.Fetcher, settings, real.Clock};
        qb::TRunRequest request;
        request.Settings = runSettings;
        request.InstallerMode = installerMode;
        request.DeferInstall = deferInstall;
        return qb::CheckForUpdates(request, world, stop);
    }

    // Turns each type into "type:outcome", for example "partner:current", so that a whole report
    // compares in one EXPECT_EQ and in report order.
    static std::vector<std::string> Names(const qb::TRunReport& report) {
        std::vector<std::string> names;
        for (const qb::TTypeReport& type : report.Types) {
            names.push_back(type.Type + ":" + qb::OutcomeName(type.Outcome()));
        }
        return names;
    }

    // Copied from Settings() when the fixture is built; a test that changes it must set it back to
    // Settings() itself.
    qb::TUpdaterSettings runSettings = Settings();
};

TEST_F(UpdateCheckTest, WhatARunWouldInstallWaitsAndOnlyDescriptorsAreFetched) {
    // This snapshot is compared once all three cases have run, which proves that no case recorded
    // a date.
    const auto before = settings.Values;
    const struct {
        const char* name;
        bool installerMode;
        bool deferInstall;
        std::vector<std::string> types;
    } cases[] = {
        {"installer mode",
         true,
         false,
         {"dev:checked-only", "partner:current", "patch:checked-only", "install:checked-only"}},
        {"the install package left to the window",
         true,
         true,
         {"dev:checked-only", "partner:current", "patch:checked-only", "install:left-for-window"}},
        // The default project's types alone, recorded under its own name.
        {"the default project", false, false, {"dev:checked-only", "partner:checked-only"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Requests from earlier cases are counted here, so that only this check's fetches are
        // inspected below.
        const size_t seen = server.Requests().size();
        const qb::TRunReport report = Check(c.installerMode, c.deferInstall);
        EXPECT_TRUE(report.CheckedOnly);
        EXPECT_EQ(report.InstallerMode, c.installerMode);
        EXPECT_FALSE(report.Stopped);
        EXPECT_EQ(Names(report), c.types);
        EXPECT_TRUE(qb::UpdatesWait(report));
        for (const qb::TTypeReport& type : report.Types) {
            EXPECT_EQ(type.Offered, "D1") << type.Type;
            EXPECT_FALSE(type.Installed) << type.Type;
            // Only an install package left for the window carries its URL, for example
            // server.Url("/qbdata/<kProject>/install.zip"); every other outcome carries an empty
            // URL.
            EXPECT_EQ(type.Url,
                      type.Outcome() == TOutcome::LeftForWindow
                          ? server.Url("/qbdata/" + std::string(kProject) + "/install.zip")
                          : "")
                << type.Type;
        }
        const std::vector<kmtest::TSeenRequest> requests = server.Requests();
        // At least one descriptor must have been fetched, and the loop below rejects any path that
        // is not a configinfo.xml.
        ASSERT_GT(requests.size(), seen);
        for (size_t i = seen; i < requests.size(); ++i) {
            EXPECT_TRUE(requests[i].path.ends_with("/configinfo.xml")) << requests[i].path;
        }
    }
    ExpectProductUnchanged();
    EXPECT_EQ(settings.Values, before);
    EXPECT_FALSE(std::filesystem::exists(ConfigDir() / "~qbstatus"));
}

// Held by the machine (its types) or by the practice (its own): nothing
// waits, and what is on offer is said.
TEST_F(UpdateCheckTest, AHeldTypeWaitsForNothing) {
    // The machine-wide hold is a comma-separated list of types; it names patch and dev, but only
    // patch shows as held.
    settings.Product[qb::kHoldTypesValue] = "patch,dev";
    qb::TPracticeRecord record;
    record.Project = kProject;
    record.Type = "partner";
    // partner's recorded D1 would report it current, yet a hold from the practice's record wins
    // over current.
    record.Controls.Held = true;
    const km::TDir config = km::TDir::Open(ConfigDir().string());
    ASSERT_TRUE(qb::SavePracticeRecord(config, record));
    const qb::TRunReport report = Check();
    // dev: the machine's hold is not the practice's.
    EXPECT_EQ(Names(report), (std::vector<std::string>{"dev:checked-only", "partner:held",
                                                       "patch:held", "install:checked-only"}));
    // Index 1 is partner and index 2 is patch, in the order the descriptor lists them; a held type
    // still reports the D1 on offer.
    EXPECT_EQ(report.Types.at(1).Offered, "D1");
    EXPECT_EQ(report.Types.at(2).Offered, "D1");

    // Held where nothing is on offer: none is said.
    WriteDescriptor("<configinfo><patch><date>D2</date></patch></configinfo>");
    const qb::TRunReport none = Check();
    EXPECT_EQ(none.Types.at(2).Outcome(), TOutcome::Held);
    EXPECT_EQ(none.Types.at(2).Offered, "");
    EXPECT_FALSE(qb::UpdatesWait(none));
}

TEST_F(UpdateCheckTest, NoDescriptorAStopOrTheTimeLimitLeavesNothingWaiting) {
    const struct {
        const char* name;
        std::function<void()> setUp;
        std::function<bool()> stop;
        const char* outcome;
        bool stopped;
        bool timeLimit;
    } cases[] = {
        {"no descriptor",
         [&] { std::filesystem::remove(ProjectDir() / "configinfo.xml"); },
         {},
         "no-descriptor",
         false,
         false},
        {"a stop", [] {}, [] { return true; }, "stopped", true, false},
        {"the time limit",
         [&] { runSettings.RunTimeLimit = std::chrono::seconds(0); },
         {},
         "stopped",
         true,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The no-descriptor case removes only kProject's configinfo.xml; the two later cases rely
        // on Offer at the end of each pass to restore it.
        c.setUp();
        const qb::TRunReport report = Check(true, false, c.stop);
        // Even when stopped or without a descriptor, the check reports all four types of installer
        // mode.
        ASSERT_EQ(report.Types.size(), 4u);
        for (const qb::TTypeReport& type : report.Types) {
            // With a zero time limit each type is stopped just as with an explicit stop, and only
            // TimeLimitReached tells the two apart.
            EXPECT_STREQ(qb::OutcomeName(type.Outcome()), c.outcome) << type.Type;
        }
        EXPECT_EQ(report.Stopped, c.stopped);
        EXPECT_EQ(report.TimeLimitReached, c.timeLimit);
        EXPECT_TRUE(report.CheckedOnly);
        EXPECT_FALSE(qb::UpdatesWait(report));
        Offer();
        // Restores RunTimeLimit after the time-limit case, so that no case inherits the previous
        // one's changes.
        runSettings = Settings();
    }
    ExpectProductUnchanged();
}

TEST_F(UpdateCheckTest, APrivateTemporaryFolderThatCannotBeMadeEndsItWithAnException) {
    // TMPDIR points two levels below the sandbox root at folders that do not exist.
    const kmtest::ScopedEnv tmp("TMPDIR", (sandbox.Root() / "no" / "such").string());
    // The check throws before it contacts the server, so the server logs no request.
    EXPECT_THROW(Check(), km::Exception);
    EXPECT_TRUE(server.Requests().empty());
}

TEST(UpdatesWait, OnlyAReleaseTheCheckLeftWaiting) {
    // Builds a bare report whose types carry only a result and an Installed flag, with no
    // descriptor and no settings.
    const auto report = [](std::vector<qb::TTypeResult> results, bool installed = false) {
        qb::TRunReport report;
        for (const qb::TTypeResult result : results) {
            qb::TTypeReport type;
            type.Result = result;
            type.Installed = installed;
            report.Types.push_back(type);
        }
        return report;
    };
    using R = qb::TTypeResult;
    // An empty report, with no types at all, has nothing waiting.
    EXPECT_FALSE(qb::UpdatesWait(report({})));
    EXPECT_FALSE(qb::UpdatesWait(report({R::NothingNew, R::NotYet, R::Deferred, R::Held,
                                         R::TakenBack, R::LeftForWindow, R::NoDescriptor})));
    EXPECT_FALSE(qb::UpdatesWait(report({R::Installed})));
    // A single CheckedOnly type is enough for updates to wait, even beside a type that failed its
    // download.
    EXPECT_TRUE(qb::UpdatesWait(report({R::NothingNew, R::CheckedOnly})));
    EXPECT_TRUE(qb::UpdatesWait(report({R::CheckedOnly, R::DownloadFailed})));
}

}  // namespace
