// The practice's record of a type it shares: what is written is read back,
// whatever a server or a product user put into its fields, and nothing else
// is taken for one.

#include "quorbel/run/PracticeRecord.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using qb::TPracticeRecord;

TPracticeRecord Full() {
    TPracticeRecord record;
    record.Project = "240611TolvanUpdK718";
    record.Type = "dev";
    record.Release =
        qb::TRecordedRelease{"20261215", std::string(64, 'a'), "ws1", "2026-12-15T02:00:00Z"};
    record.Kept = qb::TRecordedRelease{"", std::string(64, 'b'), "ws2", "2026-12-14T02:00:00Z"};
    record.Pending = qb::TPracticePending{qb::TPracticePending::TMode::Rollback,
                                          {"20261214", std::string(64, 'c'), "ws1", "t"},
                                          "20261215",
                                          "",
                                          "ws3",
                                          "2026-12-15T03:00:00Z"};
    record.TakenBack = {{"20261216", "ws1", "2026-12-16T02:00:00Z"}, {"2026 12 17", "ws2", "t"}};
    record.Controls = {true, 3, "beta"};
    record.SeenDate = "20261218";
    record.SeenTime = "2026-12-18T02:00:00Z";
    return record;
}

TEST(PracticeRecord, WhatIsWrittenIsReadBack) {
    TPracticeRecord empty;
    empty.Project = "p";
    empty.Type = "partner";
    for (const TPracticeRecord& record : {Full(), empty}) {
        SCOPED_TRACE(record.Type);
        const std::optional<TPracticeRecord> read =
            qb::ReadPracticeRecord(qb::WritePracticeRecord(record), record.Project, record.Type);
        ASSERT_TRUE(read);
        EXPECT_EQ(*read, record);
    }
}

TEST(PracticeRecord, AnythingElseIsNoRecordAndNoFieldBreaksALine) {
    const std::string text = qb::WritePracticeRecord(Full());
    const struct {
        const char* name;
        std::string text;
        const char* project;
        const char* type;
    } cases[] = {
        {"empty", "", "240611TolvanUpdK718", "dev"},
        {"another magic", "qbpractice 2\n" + text.substr(text.find('\n') + 1),
         "240611TolvanUpdK718", "dev"},
        {"another type's", text, "240611TolvanUpdK718", "partner"},
        {"another project's", text, "tolvanconfig", "dev"},
        {"a status file", "qbstatus 1\nhost\tws1\n", "240611TolvanUpdK718", "dev"},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(qb::ReadPracticeRecord(c.text, c.project, c.type)) << c.name;
    }
    // Whatever a field holds stays in its line: written escaped, read as
    // the text it is now (it matches nothing recorded elsewhere).
    TPracticeRecord hostile = Full();
    hostile.Release->Host = "ws\t1\nrelease\tforged";
    hostile.Controls.Channel = "beta\nhold";
    const std::optional<TPracticeRecord> read =
        qb::ReadPracticeRecord(qb::WritePracticeRecord(hostile), hostile.Project, hostile.Type);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->Release->Host, "ws\\x091\\x0arelease\\x09forged");
    EXPECT_EQ(read->Release->Date, "20261215");
    EXPECT_EQ(read->Controls.Channel, "beta\\x0ahold");
    EXPECT_TRUE(read->Controls.Held);
    // A deferral that is no number of days is none.
    EXPECT_EQ(
        qb::ReadPracticeRecord("qbpractice 1\nproject\tp\ntype\tdev\ndefer\t999\n", "p", "dev")
            ->Controls.DeferDays,
        0);
}

TEST(PracticeRecord, OnlyTheSharedFolderTypesAreThePractices) {
    EXPECT_TRUE(qb::IsPracticeType("dev"));
    EXPECT_TRUE(qb::IsPracticeType("partner"));
    EXPECT_FALSE(qb::IsPracticeType("patch"));
    EXPECT_FALSE(qb::IsPracticeType("install"));
    EXPECT_FALSE(qb::IsPracticeType("devs"));
}

}  // namespace
