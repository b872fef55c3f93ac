// The outcome report as a real web server logs it: one request with the
// release, the outcome and the wave, and nothing else; a server that is
// gone or silent costs the run no more than the report's time limit.

#include "quorbel/run/OutcomeReport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "MemorySettings.h"
#include "common/files/Dir.h"
#include "support/NginxServer.h"
#include "support/RawHttpServer.h"
#include "support/Sandbox.h"

namespace {

using namespace std::chrono_literals;

constexpr auto kDeadline = 30s;

// The lines of text.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

class OutcomeReportTest : public ::testing::Test {
  protected:
    // Sends report to serverRoot and waits for the result, at most the
    // test's deadline (a hang fails the test instead of holding it).
    std::optional<qb::TFetchResult> Send(const std::string& serverRoot,
                                         const qb::TOutcomeReport& report) {
        const km::TDir dir = km::TDir::Open(work.Path().string());
        EXPECT_TRUE(dir.Valid());
        auto sent = std::async(std::launch::async, [&] {
            return qb::SendOutcomeReport(qb::RealWorld().Fetcher, dir, {}, serverRoot, "quorbel",
                                         report);
        });
        if (sent.wait_for(kDeadline) != std::future_status::ready) {
            ADD_FAILURE() << "the report did not end";
            std::abort();  // the fetch still refers to this frame
        }
        return sent.get();
    }

    // The access log's new lines (since the last call) once nginx has logged
    // a request for marker, sent after everything the test wants to see
    // logged; without the marker's line.
    std::vector<std::string> LoggedBefore(const kmtest::NginxServer& nginx,
                                          const std::string& marker) {
        const km::TDir dir = km::TDir::Open(work.Path().string());
        qb::RealWorld().Fetcher.Fetch(nginx.HttpBase() + marker, dir, "marker", {}, {}, {});
        const auto end = std::chrono::steady_clock::now() + kDeadline;
        while (std::chrono::steady_clock::now() < end) {
            std::vector<std::string> lines = Lines(nginx.AccessLog());
            for (size_t i = 0; i < lines.size(); ++i) {
                if (lines[i].find(marker) != std::string::npos) {
                    const std::vector<std::string> fresh(lines.begin() + fSeen, lines.begin() + i);
                    fSeen = i + 1;
                    return fresh;
                }
            }
            std::this_thread::sleep_for(20ms);
        }
        ADD_FAILURE() << "nginx never logged " << marker;
        return {};
    }

    kmtest::TempDir work;
    size_t fSeen = 0;
};

TEST_F(OutcomeReportTest, EachReportedOutcomeIsOneRequestWithTheseFieldsAlone) {
    kmtest::NginxServer nginx({.CombinedLog = true});
    if (!nginx.Available()) {
        GTEST_SKIP() << nginx.Problem();
    }
    const struct {
        qb::TOutcomeReport report;
        // The request line nginx logs; "" for none.
        const char* request;
    } cases[] = {
        {{"patch", "20261220", "installed", 37},
         "GET /report/quorbel/patch/20261220/installed?wave=30"},
        {{"dev", "20261220", "rolled-back", 9},
         "GET /report/quorbel/dev/20261220/rolled-back?wave=0"},
        {{"partner", "2026 12/20", "refused", 99},
         "GET /report/quorbel/partner/2026%2012%2F20/refused?wave=90"},
        {{"install", "20261220", "failed", -1}, "GET /report/quorbel/install/20261220/failed "},
        {{"patch", "20261220", "current", 10}, ""},
        {{"patch", "20261220", "not-yet", 10}, ""},
        {{"patch", "20261220", "stopped", 10}, ""},
        {{"patch", "20261220", "no-descriptor", 10}, ""},
    };
    int marker = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.report.Outcome);
        const std::optional<qb::TFetchResult> result = Send(nginx.HttpBase(), c.report);
        const std::vector<std::string> logged =
            LoggedBefore(nginx, "/marker-" + std::to_string(++marker));
        const std::vector<std::string>& reports = logged;
        if (std::string(c.request).empty()) {
            EXPECT_FALSE(result.has_value());
            EXPECT_TRUE(reports.empty()) << reports.front();
            continue;
        }
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(result->HttpStatus, 404);  // nobody collects them here: fine
        ASSERT_EQ(reports.size(), 1u);
        // 127.0.0.1 - - [time] "GET ... HTTP/1.1" 404 size "-" "QbOnlineUpdater"
        const std::string& line = reports.front();
        EXPECT_NE(line.find("\"" + std::string(c.request)), std::string::npos) << line;
        EXPECT_TRUE(line.ends_with("\"-\" \"QbOnlineUpdater\"")) << line;
        EXPECT_TRUE(line.starts_with("127.0.0.1 - - [")) << line;
    }
    // The answer is not left in the run's folder.
    EXPECT_FALSE(std::filesystem::exists(work.Path() / "outcome-report"));
}

TEST_F(OutcomeReportTest, AServerGoneOrSilentEndsTheReportWithinItsLimit) {
    const qb::TOutcomeReport report{"patch", "20261220", "failed", 50};
    {
        const int port = kmtest::FreeLoopbackPort();
        const std::optional<qb::TFetchResult> gone =
            Send("http://127.0.0.1:" + std::to_string(port), report);
        ASSERT_TRUE(gone.has_value());
        EXPECT_EQ(gone->Status, qb::TFetchResult::TStatus::Failed);
        EXPECT_EQ(gone->HttpStatus, 0);
        EXPECT_FALSE(qb::ReportAnswered(*gone));
    }
    {
        kmtest::RawHttpServer silent("", kmtest::RawHttpServer::TAfter::Stall);
        const std::optional<qb::TFetchResult> result =
            Send("http://127.0.0.1:" + std::to_string(silent.Port()), report);
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(result->Status, qb::TFetchResult::TStatus::Failed);
        EXPECT_NE(result->Text.find("did not end within 3 seconds"), std::string::npos)
            << result->Text;
        EXPECT_EQ(silent.RequestCount(), 1);
        EXPECT_FALSE(qb::ReportAnswered(*result));
    }
    {
        // An answer that breaks off after some of its body: never a second
        // request, which the server would log as a second report.
        kmtest::RawHttpServer cut("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc");
        const std::optional<qb::TFetchResult> result =
            Send("http://127.0.0.1:" + std::to_string(cut.Port()), report);
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(result->Status, qb::TFetchResult::TStatus::Failed);
        EXPECT_EQ(cut.RequestCount(), 1);
    }
}

TEST(OutcomeReportSettings, OnlyZeroTurnsTheReportsOff) {
    for (const auto& [value, on] : std::vector<std::pair<std::string, bool>>{
             {"", true}, {"1", true}, {"0", false}, {" 0 ", false}, {"no", true}}) {
        SCOPED_TRACE(value);
        qbtest::TMemorySettings settings;
        settings.Product[qb::kReportOutcomesValue] = value;
        EXPECT_EQ(qb::OutcomeReportsOn(settings), on);
    }
}

// Whatever a descriptor names as type or date stays one path segment (a
// date of ".." too), and
// the place goes no finer than its ten.
TEST(OutcomeReportUrl, EverySegmentIsEncodedAndThePlaceRoundedDownToItsTen) {
    const std::string root = "http://127.0.0.1:8080";
    const struct {
        qb::TOutcomeReport report;
        const char* path;
    } cases[] = {
        {{"patch", "20261220", "installed", 37},
         "/report/quorbel/patch/20261220/installed?wave=30"},
        {{"dev", "20261220", "failed", 0}, "/report/quorbel/dev/20261220/failed?wave=0"},
        {{"dev", "20261220", "failed", 9}, "/report/quorbel/dev/20261220/failed?wave=0"},
        {{"dev", "20261220", "failed", 10}, "/report/quorbel/dev/20261220/failed?wave=10"},
        {{"dev", "20261220", "failed", 99}, "/report/quorbel/dev/20261220/failed?wave=90"},
        {{"dev", "20261220", "failed", -1}, "/report/quorbel/dev/20261220/failed"},
        {{"dev", "20261220", "failed", 100}, "/report/quorbel/dev/20261220/failed"},
        {{"dev", "20261220", "failed", -30}, "/report/quorbel/dev/20261220/failed"},
        {{"dev", "2026/12?x=1#y%20 \xc3\xbc\n", "refused", -1},
         "/report/quorbel/dev/2026%2F12%3Fx%3D1%23y%2520%20%C3%BC%0A/refused"},
        {{"a&b", "20261220", "rolled-back", 50},
         "/report/quorbel/a%26b/20261220/rolled-back?wave=50"},
        {{"dev", "..", "failed", -1}, "/report/quorbel/dev/%2E%2E/failed"},
        {{".", "..x", "failed", -1}, "/report/quorbel/%2E/..x/failed"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(qb::OutcomeReportUrl(root, "quorbel", c.report), root + c.path) << c.path;
    }
}

TEST(OutcomeReport, OnlyWhatTookOrTriedToTakeAReleaseIsReported) {
    for (const char* outcome : {"installed", "rolled-back", "refused", "failed"}) {
        EXPECT_TRUE(qb::IsReportedOutcome(outcome)) << outcome;
    }
    for (const char* outcome :
         {"current", "not-yet", "deferred", "held", "checked-only", "taken-back", "stopped",
          "no-descriptor", "left-for-window", "", "Installed", "installed "}) {
        EXPECT_FALSE(qb::IsReportedOutcome(outcome)) << outcome;
    }
}

// A server that answered anything was there; one that never answered is
// not asked again by the run.
TEST(OutcomeReport, AnyHttpStatusIsAnAnswer) {
    using S = qb::TFetchResult::TStatus;
    const struct {
        S status;
        int httpStatus;
        bool answered;
    } cases[] = {
        {S::Done, 200, true},  {S::Failed, 404, true}, {S::Failed, 503, true},
        {S::Failed, 0, false}, {S::Stopped, 0, false},
    };
    for (const auto& c : cases) {
        qb::TFetchResult result;
        result.Status = c.status;
        result.HttpStatus = c.httpStatus;
        EXPECT_EQ(qb::ReportAnswered(result), c.answered) << c.httpStatus;
    }
}

}  // namespace
