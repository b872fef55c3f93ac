// The practice's record of a type it shares: what is written is read back,
// whatever a server or a product user put into its fields, and nothing else
// is taken for one.

#include "quorbel/run/PracticeRecord.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>

#include "StepContext.h"
#include "quorbel/run/PracticeStatus.h"
#include "support/FaultFileSystem.h"

namespace {

using qb::TPracticeRecord;

// Sets every field, including the optional ones and two list entries, so that a round trip checks
// each of them; Kept has an empty date, Pending leaves one string empty, a TakenBack date holds
// spaces and some times are just "t", so the writer and reader must carry fields as plain text
// without checking their form.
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

// A full record and one with only Project and Type set are each written, then read back with the
// project and type they were written with, and must compare equal field for field.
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

// Each case is text that ReadPracticeRecord must reject for the project and type it is given:
// empty text, the written record with its first line changed to "qbpractice 2", the right record
// asked for under another type or project, and a file of another kind.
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
    // Unescaped, the tab and newline in Host would start a forged "release" line. Host is read
    // back in its escaped form with \x09 and \x0a, and Release->Date keeps its written value, so
    // the forged line overrode nothing.
    hostile.Release->Host = "ws\t1\nrelease\tforged";
    hostile.Controls.Channel = "beta\nhold";
    const std::optional<TPracticeRecord> read =
        qb::ReadPracticeRecord(qb::WritePracticeRecord(hostile), hostile.Project, hostile.Type);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->Release->Host, "ws\\x091\\x0arelease\\x09forged");
    EXPECT_EQ(read->Release->Date, "20261215");
    EXPECT_EQ(read->Controls.Channel, "beta\\x0ahold");
    // Held comes from Full(); the "\nhold" in Channel stays inside the channel's line, so it
    // neither sets nor clears Held.
    EXPECT_TRUE(read->Controls.Held);
    // A deferral that is no number of days is none.
    EXPECT_EQ(
        qb::ReadPracticeRecord("qbpractice 1\nproject\tp\ntype\tdev\ndefer\t999\n", "p", "dev")
            ->Controls.DeferDays,
        0);
}

// Only "dev" and "partner" are accepted; "devs" shows the match is on the whole name, not a
// prefix.
TEST(PracticeRecord, OnlyTheSharedFolderTypesAreThePractices) {
    EXPECT_TRUE(qb::IsPracticeType("dev"));
    EXPECT_TRUE(qb::IsPracticeType("partner"));
    EXPECT_FALSE(qb::IsPracticeType("patch"));
    EXPECT_FALSE(qb::IsPracticeType("install"));
    EXPECT_FALSE(qb::IsPracticeType("devs"));
}

// A record that is there but could not be read is told apart from none, so
// that no writer replaces it with one that knows less; a file that is no
// record of the type is none.
TEST(PracticeRecord, ARecordThatCannotBeReadIsToldFromNone) {
    qbtest::TStepContext step;
    const km::TDir& config = step.Context().Folders.Config();
    const std::string project = step.Context().Project;
    // The file LoadPracticeRecord reads for this project's "dev" type, under the status folder.
    const std::filesystem::path file = step.StatusDir() / (project + ".dev.practice");
    TPracticeRecord record;
    record.Project = project;
    record.Type = "dev";
    record.Controls.Held = true;
    const std::string kept = qb::WritePracticeRecord(record);
    kmtest::TFaultFileSystem failing;
    // A file system whose Read fails with EIO, used only in the read-error case.
    failing.FailAt(kmtest::TFsOp::Read, 1, EIO, true);
    const struct {
        const char* name;
        std::function<void()> make;
        bool failRead;
        // Whether LoadPracticeRecord must flag a file that is present but could not be taken
        // whole. A failed read and a valid record followed by 64 KiB of newlines are flagged; a
        // missing file and another type's file are not.
        bool unreadable;
    } cases[] = {
        {"none", [] {}, false, false},
        {"the record", [&] { kmtest::WriteTextFile(file, kept); }, false, false},
        {"another type's", [&] { kmtest::WriteTextFile(file, "qbpractice 1\ntype\tpartner\n"); },
         false, false},
        {"a read error", [&] { kmtest::WriteTextFile(file, kept); }, true, true},
        {"larger than any record",
         [&] { kmtest::WriteTextFile(file, kept + std::string(64 * 1024, '\n')); }, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an empty status folder, so no case sees a file left by the one
        // before.
        std::filesystem::remove_all(step.StatusDir());
        std::filesystem::create_directories(step.StatusDir());
        c.make();
        // The flag starts at the opposite of the expected value, so the check below passes only if
        // LoadPracticeRecord sets it, whichever way it should go.
        bool unreadable = !c.unreadable;
        std::optional<TPracticeRecord> loaded;
        {
            kmtest::TFaultFileSystem passing;
            // The other cases run under a fault file system with no failure set.
            const km::TFileSystemScope scope(c.failRead ? failing : passing);
            loaded = qb::LoadPracticeRecord(config, project, "dev", &unreadable);
        }
        EXPECT_EQ(unreadable, c.unreadable);
        // Only "the record" yields a value; an unreadable file yields none too, and only the flag
        // tells it from a missing one.
        EXPECT_EQ(loaded.has_value(), std::string(c.name) == "the record");
    }
}

}  // namespace
