// Every outcome through every projection of the run's record that qbupdate
// prints or keeps: the type's line, the run's JSON (--json, --check --json,
// --status --json), the record kept and read back (--status, the
// practice's status files), the metrics and the journal's message id. Each
// says the one outcome the record holds; none of those that share the
// legacy code -1001 with "current" reads as current or as nothing new.

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>

#include "Journal.h"
#include "Metrics.h"
#include "Report.h"
#include "quorbel/model/UpdateReport.h"
#include "quorbel/run/RunRecord.h"

namespace {

constexpr qb::TTypeResult kResults[] = {
    qb::TTypeResult::Installed,
    qb::TTypeResult::NothingNew,
    qb::TTypeResult::LeftForWindow,
    qb::TTypeResult::Damaged,
    qb::TTypeResult::DownloadFailed,
    qb::TTypeResult::Stopped,
    qb::TTypeResult::NoDescriptor,
    qb::TTypeResult::DescriptorStopped,
    qb::TTypeResult::Refused,
    qb::TTypeResult::ArchiveMissing,
    qb::TTypeResult::FolderMissing,
    qb::TTypeResult::PlaceFailed,
    qb::TTypeResult::FollowUpOutside,
    qb::TTypeResult::RolledBack,
    qb::TTypeResult::Held,
    qb::TTypeResult::NotYet,
    qb::TTypeResult::Deferred,
    qb::TTypeResult::TakenBack,
    qb::TTypeResult::CheckedOnly,
    qb::TTypeResult::StoppedAfterDownload,
};

// A run that handled the patch alone, ending with result.
qb::TRunRecord RecordOf(qb::TTypeResult result) {
    qb::TTypeReport type;
    type.Type = "patch";
    type.Result = result;
    type.Installed = result == qb::TTypeResult::Installed;
    type.Date = "20261210";
    type.PreviousDate = "20261210";
    type.Offered = "20261212";
    type.Url = "http://example.invalid/patch.zip";
    if (result == qb::TTypeResult::NotYet || result == qb::TTypeResult::Deferred) {
        type.Timing = {false,
                       37,
                       10,
                       false,
                       "2026-12-15T00:00:00Z",
                       "2026-12-14T00:00:00Z",
                       result == qb::TTypeResult::Deferred ? 2 : 0};
    }
    qb::TRunRecord record;
    record.Time = "2026-12-13T02:00:00Z";
    record.Host = "ws1";
    record.Report.Types = {type};
    record.Report.CheckedOnly = result == qb::TTypeResult::CheckedOnly;
    return record;
}

bool Has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

TEST(QbUpdateRecord, EveryOutcomeSaysItselfInEveryProjection) {
    std::set<qb::TOutcome> seen;
    for (const qb::TTypeResult result : kResults) {
        const qb::TRunRecord record = RecordOf(result);
        const qb::TTypeReport& type = record.Report.Types.front();
        const qb::TOutcome outcome = type.Outcome();
        const std::string name = qb::OutcomeName(outcome);
        SCOPED_TRACE(qb::TypeResultName(result));
        seen.insert(outcome);

        // The line and the run's meaning (no catalogue: the German texts).
        const std::string line = qbupdate::OutcomeLine(type);
        EXPECT_TRUE(line.starts_with("patch: ")) << line;
        EXPECT_EQ(Has(line, "aktuell"), outcome == qb::TOutcome::Current) << line;
        const std::string meaning = qbupdate::ResultMeaning(record.Report);
        EXPECT_EQ(Has(meaning, "nichts Neues"), outcome == qb::TOutcome::Current) << meaning;

        // The JSON of a run and of --check.
        const nlohmann::ordered_json json = qbupdate::RunJson(record, std::nullopt);
        ASSERT_EQ(json["types"].size(), 1u);
        EXPECT_EQ(json["types"][0]["outcome"], name);
        EXPECT_EQ(json["types"][0]["detail"], qb::TypeResultName(result));
        EXPECT_EQ(json["types"][0]["code"], type.Code());

        // The record as kept, read back, says the same.
        const std::optional<qb::TRunRecord> back = qb::ReadRunRecord(qb::WriteRunRecord(record));
        ASSERT_TRUE(back);
        ASSERT_EQ(back->Report.Types.size(), 1u);
        EXPECT_EQ(back->Report.Types.front().Outcome(), outcome);
        EXPECT_EQ(back->Report.Types.front().Result, result);
        EXPECT_EQ(qbupdate::OutcomeLine(back->Report.Types.front()), line);

        // The metrics: one outcome set, every other zero.
        const std::string metrics = qbupdate::MetricsText(record);
        for (const qb::TOutcome other : qb::kOutcomes) {
            const std::string sample =
                std::string("qbupdate_type_outcome{type=\"patch\",outcome=\"") +
                qb::OutcomeName(other) + "\"} " + (other == outcome ? "1" : "0") + "\n";
            EXPECT_TRUE(Has(metrics, sample)) << sample;
        }
    }
    // The results reach every outcome.
    EXPECT_EQ(seen.size(), std::size(qb::kOutcomes));
}

TEST(QbUpdateRecord, EachOutcomeHasItsOwnNameAndJournalId) {
    std::set<std::string> names;
    std::set<std::string> ids{qbupdate::kRunResultId, qbupdate::kFollowUpId,
                              qbupdate::kSelfCheckId};
    for (const qb::TOutcome outcome : qb::kOutcomes) {
        const std::string name = qb::OutcomeName(outcome);
        const std::string id = qbupdate::OutcomeMessageId(outcome);
        EXPECT_EQ(qb::OutcomeNamed(name), outcome) << name;
        EXPECT_EQ(name.find_first_not_of("abcdefghijklmnopqrstuvwxyz-"), std::string::npos) << name;
        EXPECT_EQ(id.size(), 32u) << name;
        EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << name;
        EXPECT_TRUE(names.insert(name).second) << name;
        EXPECT_TRUE(ids.insert(id).second) << name << " shares its id " << id;
    }
}

}  // namespace
