// The administrator's guide documents the record's vocabulary as the
// program has it: its outcome table names every outcome once, with the
// legacy codes that outcome stands for and the journal message id qbupdate
// sends it under, its detail table gives every detail its code, and the
// record's source field names every package source. A renamed outcome or
// source, a new one, a changed id or code fails here until the guide says so
// too.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "Journal.h"
#include "quorbel/model/UpdateReport.h"

namespace {

using TRow = std::vector<std::string>;

std::string Guide() {
    std::ifstream file(std::string(QB_SOURCE_DIR) + "/docs/administrator.md");
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

std::string Trim(const std::string& text) {
    const size_t first = text.find_first_not_of(' ');
    const size_t last = text.find_last_not_of(' ');
    return first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
}

TRow Cells(const std::string& line) {
    TRow cells;
    std::string inner = line.substr(1, line.find_last_of('|') - 1);
    std::istringstream in(inner);
    for (std::string cell; std::getline(in, cell, '|');) {
        cells.push_back(Trim(cell));
    }
    return cells;
}

// The rows of the tables whose first header cell is header, without the
// header and its separator.
std::vector<TRow> TableRows(const std::string& text, const std::string& header) {
    std::vector<TRow> rows;
    bool inside = false;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] != '|') {
            inside = false;
            continue;
        }
        const TRow cells = Cells(line);
        if (!inside && !cells.empty() && cells[0] == header) {
            inside = true;
        } else if (inside && line.find_first_not_of("|-: ") != std::string::npos) {
            rows.push_back(cells);
        }
    }
    return rows;
}

// The words in backticks of a cell ("`not-yet`, `held`").
std::set<std::string> Quoted(const std::string& cell) {
    std::set<std::string> words;
    const std::regex quoted("`([^`]*)`");
    for (auto it = std::sregex_iterator(cell.begin(), cell.end(), quoted);
         it != std::sregex_iterator(); ++it) {
        words.insert((*it)[1]);
    }
    return words;
}

// The whole numbers of a cell ("-2, -3, -6"), however the words around
// them run.
std::set<int> Numbers(const std::string& cell) {
    std::set<int> numbers;
    const std::regex number("(^|[^0-9A-Za-z])(-?[0-9]+)\\b");
    for (auto it = std::sregex_iterator(cell.begin(), cell.end(), number);
         it != std::sregex_iterator(); ++it) {
        numbers.insert(std::stoi((*it)[2]));
    }
    return numbers;
}

std::vector<qb::TTypeResult> AllResults() {
    std::vector<qb::TTypeResult> results;
    for (int i = 0; i <= static_cast<int>(qb::TTypeResult::StoppedAfterDownload); ++i) {
        results.push_back(static_cast<qb::TTypeResult>(i));
    }
    return results;
}

TEST(DocOutcomeTable, NamesEveryOutcomeOnceWithItsCodesAndJournalId) {
    const std::vector<TRow> rows = TableRows(Guide(), "outcome");
    ASSERT_FALSE(rows.empty()) << "docs/administrator.md has no table headed \"outcome\"";
    EXPECT_EQ(rows.size(), std::size(qb::kOutcomes))
        << "the outcome table has other rows than the program's outcomes";
    for (const qb::TOutcome outcome : qb::kOutcomes) {
        const std::string name = qb::OutcomeName(outcome);
        SCOPED_TRACE(name);
        const TRow* found = nullptr;
        for (const TRow& row : rows) {
            if (row[0] == "`" + name + "`") {
                EXPECT_EQ(found, nullptr) << "a second row for the outcome";
                found = &row;
            }
        }
        ASSERT_NE(found, nullptr) << "no row for the outcome";
        ASSERT_GE(found->size(), 6U);
        std::set<int> codes;
        for (const qb::TTypeResult result : AllResults()) {
            if (qb::OutcomeOf(result, false) == outcome) {
                codes.insert(qb::CodeOf(result));
            }
        }
        EXPECT_EQ(Numbers((*found)[1]), codes) << "the legacy codes: " << (*found)[1];
        EXPECT_EQ(Quoted((*found)[4]), std::set<std::string>{qbupdate::OutcomeMessageId(outcome)})
            << "the journal's message id";
    }
}

TEST(DocOutcomeTable, GivesEveryDetailItsCode) {
    const std::vector<TRow> rows = TableRows(Guide(), "detail");
    ASSERT_FALSE(rows.empty()) << "docs/administrator.md has no table headed \"detail\"";
    std::set<std::string> documented;
    for (const TRow& row : rows) {
        ASSERT_GE(row.size(), 2U);
        for (const std::string& name : Quoted(row[0])) {
            SCOPED_TRACE(name);
            EXPECT_TRUE(documented.insert(name).second) << "documented twice";
            const std::optional<qb::TTypeResult> result = qb::TypeResultNamed(name);
            ASSERT_TRUE(result.has_value()) << "no detail of the program";
            EXPECT_EQ(Numbers(row[1]), std::set<int>{qb::CodeOf(*result)});
        }
    }
    for (const qb::TTypeResult result : AllResults()) {
        EXPECT_TRUE(documented.contains(qb::TypeResultName(result)))
            << "the detail table lacks " << qb::TypeResultName(result);
    }
}

// The record's "source" field names every package source by its name in the
// record (none's as `""`), and nothing else.
TEST(DocRecordFields, TheSourceFieldNamesEveryPackageSource) {
    const std::vector<TRow> rows = TableRows(Guide(), "field");
    const TRow* found = nullptr;
    for (const TRow& row : rows) {
        if (!row.empty() && row[0] == "`source`") {
            EXPECT_EQ(found, nullptr) << "a second row for the field";
            found = &row;
        }
    }
    ASSERT_NE(found, nullptr) << "docs/administrator.md has no row for the field `source`";
    ASSERT_GE(found->size(), 2U);
    std::set<std::string> names;
    for (const qb::TPackageSourceRow& row : qb::kPackageSources) {
        names.insert(*row.Name == '\0' ? "\"\"" : row.Name);
    }
    EXPECT_EQ(Quoted((*found)[1]), names) << (*found)[1];
}

}  // namespace
