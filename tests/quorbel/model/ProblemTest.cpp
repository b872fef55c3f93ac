/*
 * Checks the problem table and the German texts built from it. The first test checks the table's
 * shape: one row per id from 0 to Last, and names that lead back to their ids. The second checks
 * each row against its text form: Fill texts hold one "%s" per argument, and the other forms hold
 * none. The third builds one problem of each form and compares the full text the user reads.
 */
#include "quorbel/model/Problem.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>

namespace {

// Counts non-overlapping "%s" by resuming two characters past each hit, so "%s%s" gives 2 and
// "%%s" gives 1.
int Placeholders(std::string_view text) {
    int count = 0;
    for (size_t at = text.find("%s"); at != std::string_view::npos; at = text.find("%s", at + 2)) {
        ++count;
    }
    return count;
}

TEST(ProblemTable, EveryIdHasExactlyOneRowAndAUniqueName) {
    const auto rows = qb::ProblemRows();
    // Ids are numbered 0 to Last with no gaps, so there is one row per id and Last + 1 rows in
    // all.
    EXPECT_EQ(rows.size(), static_cast<size_t>(qb::TProblemId::Last) + 1);
    std::set<std::string_view> names;
    for (int i = 0; i <= static_cast<int>(qb::TProblemId::Last); ++i) {
        const auto id = static_cast<qb::TProblemId>(i);
        // A duplicate or missing row gives a count other than 1 here.
        int found = 0;
        for (const qb::TProblemRow& row : rows) {
            found += row.Id == id ? 1 : 0;
        }
        EXPECT_EQ(found, 1) << "id " << i;
        EXPECT_EQ(qb::ProblemRow(id).Id, id) << "id " << i;
        const std::string_view name = qb::ProblemName(id);
        // Only None has an empty name; every other id must be findable by name.
        EXPECT_EQ(name.empty(), id == qb::TProblemId::None) << "id " << i;
        // insert's second is false when the name is already in the set, which catches a shared
        // name.
        EXPECT_TRUE(names.insert(name).second) << "the name " << name << " twice";
        EXPECT_EQ(qb::ProblemIdNamed(name), id) << name;
    }
    EXPECT_EQ(qb::ProblemIdNamed("no-such-problem"), std::nullopt);
}

// The arguments a row takes are the ones its text has room for: a "%s"
// dropped from a text would drop an argument from what the user reads.
TEST(ProblemTable, TextsTakeTheirArguments) {
    for (const qb::TProblemRow& row : qb::ProblemRows()) {
        SCOPED_TRACE(row.Name);
        switch (row.Form) {
            case qb::TTextForm::Fill:
                EXPECT_EQ(Placeholders(row.German), row.Args);
                // Only the None row has an empty Fill text.
                EXPECT_EQ(*row.German == 0, row.Id == qb::TProblemId::None);
                if (row.GermanWithout != nullptr) {
                    // The shorter text takes one argument fewer, leaving room for everything but
                    // the one left out.
                    EXPECT_EQ(Placeholders(row.GermanWithout), row.Args - 1);
                }
                break;
            case qb::TTextForm::Verbatim:
            case qb::TTextForm::Library:
                // These forms take all their text from the arguments, as in the "disk %s full" and
                // "Not found" cases below.
                EXPECT_STREQ(row.German, "");
                break;
            case qb::TTextForm::Appended:
            case qb::TTextForm::Causes:
                // A fixed prefix comes first, and the argument or the causes' texts are added
                // after it, so the prefix itself holds no placeholder.
                EXPECT_NE(*row.German, 0);
                EXPECT_EQ(Placeholders(row.German), 0);
                break;
        }
        // Only Fill rows may carry a shorter text.
        EXPECT_TRUE(row.GermanWithout == nullptr || row.Form == qb::TTextForm::Fill);
    }
}

// Each form of text, as the user reads it (German, no catalogue bound).
TEST(ProblemTable, EachFormMakesItsText) {
    // Both are reused below as causes, so one cause stands alone and two are numbered (1), (2).
    const qb::TProblem download(qb::TProblemId::DownloadFailed, {"a.zip", "404"});
    const qb::TProblem mirror(qb::TProblemId::DownloadFailed, {"b.zip", "timeout"});
    const struct {
        const char* name;
        qb::TProblem problem;
        std::string text;
    } cases[] = {
        {"fill", download, "Das Paket a.zip konnte nicht geladen werden: 404"},
        {"fill, an argument missing",
         {qb::TProblemId::DownloadFailed, {"a.zip"}},
         "Das Paket a.zip konnte nicht geladen werden: "},
        {"a holder named",
         {qb::TProblemId::AnotherUpdate, {"qbupdate (4711)"}},
         "Eine andere Aktualisierung dieses Produkts läuft noch (qbupdate (4711)). Bitte "
         "versuchen Sie es später erneut."},
        {"no holder known",
         {qb::TProblemId::AnotherUpdate, {""}},
         "Eine andere Aktualisierung dieses Produkts läuft noch. Bitte versuchen Sie es später "
         "erneut."},
        {"verbatim", {qb::TProblemId::Message, {"disk %s full"}}, "disk %s full"},
        {"library", {qb::TProblemId::LibraryText, {"Not found", ": x"}}, "Not found: x"},
        {"appended",
         {qb::TProblemId::FollowUpOutside, {"../run.sh"}},
         "Das Installationspaket nennt ein Folgeprogramm außerhalb des Pakets: ../run.sh"},
        {"one cause",
         {qb::TProblemId::EverySourceFailed, {}, {download}},
         "Keine Quelle lieferte das Paket: Das Paket a.zip konnte nicht geladen werden: 404"},
        {"causes numbered",
         {qb::TProblemId::EverySourceFailed, {}, {download, mirror}},
         "Keine Quelle lieferte das Paket: (1) Das Paket a.zip konnte nicht geladen werden: 404 "
         "(2) Das Paket b.zip konnte nicht geladen werden: timeout"},
        {"none", {}, ""},
    };
    for (const auto& c : cases) {
        // A missing argument fills in as empty, so "fill, an argument missing" ends in ": ".
        EXPECT_EQ(qb::ProblemTextGerman(c.problem), c.text) << c.name;
    }
}

}  // namespace
