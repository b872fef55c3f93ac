// What a run's report says as a whole: the combined result and the text
// that goes with it.

#include "quorbel/model/UpdateReport.h"

#include <gtest/gtest.h>

namespace {

using qb::TProblem;
using qb::TProblemId;
using qb::TTypeReport;
using qb::TTypeResult;

TTypeReport Type(const char* name, TTypeResult result, TProblem problem = {}, TProblem message = {},
                 bool installed = false) {
    TTypeReport report;
    report.Type = name;
    report.Result = result;
    report.Problem = std::move(problem);
    report.Message = std::move(message);
    report.Installed = installed;
    return report;
}

// The text that goes with a combined result is the last package's that
// could not be installed; only without one another code's cause, and never
// a missing descriptor's (the window has its own text for that).
TEST(UpdateReport, TheResultTextKeepsTheLastPackageThatCouldNotBeInstalled) {
    const TProblem damaged{TProblemId::Message, {"damaged"}};
    const TProblem download{TProblemId::DownloadFailed, {"u", "404"}};
    const TProblem noDescriptor{TProblemId::DescriptorDownloadFailed, {"u", "refused"}};
    const struct {
        const char* name;
        std::vector<TTypeReport> types;
        TProblem text;
    } cases[] = {
        {"nothing wrong",
         {Type("patch", TTypeResult::NothingNew), Type("install", TTypeResult::Installed)},
         {}},
        {"a damaged package, then a failed download",
         {Type("patch", TTypeResult::Damaged, damaged, damaged),
          Type("install", TTypeResult::DownloadFailed, download)},
         damaged},
        {"a damaged waiting archive, then its download installed",
         {Type("patch", TTypeResult::Installed, {}, damaged, true)},
         damaged},
        {"only another code's cause",
         {Type("install", TTypeResult::DownloadFailed, download)},
         download},
        {"a missing descriptor", {Type("install", TTypeResult::NoDescriptor, noDescriptor)}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(qb::ResultProblem(c.types), c.text);
    }
}

TEST(UpdateReport, TheCombinedResultIsTheInstalledKindsOrTheLastTwoCodes) {
    qb::TRunReport report;
    report.Types = {Type("dev", TTypeResult::NothingNew), Type("partner", TTypeResult::NothingNew),
                    Type("patch", TTypeResult::DownloadFailed),
                    Type("install", TTypeResult::NothingNew)};
    EXPECT_EQ(qb::CombinedResultCode(report), -1001 * 100 - 3);
    report.Types[1].Installed = true;
    EXPECT_EQ(qb::CombinedResultCode(report), 1);
    report.RunCode = qb::kAnotherUpdateHoldsTheProduct;
    EXPECT_EQ(qb::CombinedResultCode(report), -10);
}

}  // namespace
