// A web server's log line read as an outcome report, or as nothing: the
// wave a report names is one of the ten the product sends, written the one
// way it writes them.

#include "ReportLine.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

std::string LogLine(const std::string& query) {
    return "198.51.100.7 - - [20/Dec/2026:08:00:00 +0000] \"GET "
           "/report/quorbel/patch/20261220/failed" +
           query + " HTTP/1.1\" 404 153 \"-\" \"QbOnlineUpdater\"";
}

TEST(ReportLine, AReportNamesOneOfTheWavesOrNone) {
    const struct {
        const char* query;
        std::optional<int> wave;  // nothing: no report
    } cases[] = {
        {"", qbpublish::kNoWave},
        {"?wave=0", 0},
        {"?wave=10", 1},
        {"?wave=30", 3},
        {"?wave=90", 9},
        {"?", qbpublish::kNoWave},
        {"?wave=", std::nullopt},
        {"?wave=5", std::nullopt},
        {"?wave=35", std::nullopt},
        {"?wave=100", std::nullopt},
        {"?wave=00", std::nullopt},
        {"?wave=010", std::nullopt},
        {"?wave=-10", std::nullopt},
        {"?wave=+10", std::nullopt},
        {"?wave= 10", std::nullopt},
        {"?wave=10 ", std::nullopt},
        {"?wave=1O", std::nullopt},
        {"?wave=0x10", std::nullopt},
        {"?wave=4294967300", std::nullopt},
        {"?id=1", std::nullopt},
        {"?wave=10&id=1", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        const std::optional<qbpublish::TReportLine> report =
            qbpublish::ParseReportLine(LogLine(c.query));
        ASSERT_EQ(report.has_value(), c.wave.has_value());
        if (report) {
            EXPECT_EQ(report->Wave, *c.wave);
            EXPECT_EQ(report->Project, "quorbel");
            EXPECT_EQ(report->Type, "patch");
            EXPECT_EQ(report->Date, "20261220");
            EXPECT_EQ(report->Outcome, qbpublish::TReportOutcome::Failed);
        }
    }
}

}  // namespace
