// The one record of a run as it is kept and read back: every field it
// writes comes back (problems as ids with their arguments, so that they can
// be shown in the reader's language), what a reader does not know is
// passed over, and a text that is no record of this form, or a field of the
// wrong kind, never becomes more than the default. Read from a folder
// others may write, it is bounded, and what is shown of it is ASCII.

#include "quorbel/run/RunRecord.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using TJson = nlohmann::ordered_json;
using qb::TProblem;
using qb::TProblemId;

// Builds a type report with its name and result and three dates set away from their defaults, so
// that every record made from it carries them through the round trip; callers overwrite what their
// case needs.
qb::TTypeReport Type(const std::string& name, qb::TTypeResult result) {
    qb::TTypeReport type;
    type.Type = name;
    type.Result = result;
    type.Date = "20261201";
    type.PreviousDate = "20261101";
    type.Offered = "20261220";
    return type;
}

// A record with every field the written form holds set to what is not its
// default.
qb::TRunRecord Full() {
    qb::TTypeReport dev = Type("dev", qb::TTypeResult::Installed);
    dev.Installed = true;
    dev.Date = "20261220";
    dev.Url = "http://mirror.example/dev.zip";
    dev.Source = qb::TPackageSource::Mirror;
    dev.Delta = true;
    dev.DeltaBase = "20261201";
    dev.DiffDelta = true;
    // A warning with no arguments of its own and one cause, so nesting is covered even where the
    // outer problem has empty args.
    dev.SourceWarning = {TProblemId::PracticeSourceFailed,
                         {},
                         {{TProblemId::DownloadFailed, {"http://ws/dev.zip", "404"}}}};
    dev.Warnings = {{TProblemId::PracticeControlIgnored, {"dev", "HoldTypes"}}};
    // The dev, partner and patch timings differ in their flags, numbers and times, so a field read
    // into the wrong place would make Shown differ.
    dev.Timing = {true, 37, 50, false, "", "", 0};
    qb::TTypeReport partner = Type("partner", qb::TTypeResult::NotYet);
    partner.Source = qb::TPackageSource::Cache;
    partner.Delta = true;
    partner.InPlace = true;
    // The partner's timing holds the two times that later tests read back separately, one as
    // WaveEndsAt and one as DueAt, plus the trailing number that the wrong-kind test replaces with
    // 2.0.
    partner.Timing = {false, 81, 10, false, "2026-12-22T00:00:00Z", "2026-12-21T00:00:00Z", 2};
    qb::TTypeReport patch = Type("patch", qb::TTypeResult::TakenBack);
    patch.TakenBackForPractice = true;
    patch.TakenBackAt = "2026-12-19T00:00:00Z";
    patch.Timing = {false, 5, 0, true, "", "", 0};
    qb::TTypeReport install = Type("install", qb::TTypeResult::DownloadFailed);
    install.Source = qb::TPackageSource::Server;
    // Two causes of different ids; the round-trip test reads cause 0 back, and the shown-words
    // test reads cause 1 by its name.
    install.Problem = {TProblemId::EverySourceFailed,
                       {},
                       {{TProblemId::DownloadFailed, {"http://a/install.zip", "timeout"}},
                        {TProblemId::Message, {"refused"}}}};
    // The install type's message, whose args the wrong-kind test replaces with a mixed list.
    install.Message = {TProblemId::LibraryText, {"Unhandled Archive Type", "x.zip"}};
    install.DeltaNotUsed = {TProblemId::DeltaOtherBase, {"20261001"}};

    qb::TRunRecord record;
    record.Time = "2026-12-20T08:00:00Z";
    record.LastSuccess = "2026-12-19T08:00:00Z";
    record.Host = "ws1";
    record.Machine = "0123456789abcdef0123456789abcdef";
    record.InstallDir = "/opt/tolvan";
    qb::TRunReport& report = record.Report;
    report.InstallerMode = true;
    report.Types = {dev, partner, patch, install};
    // A negative run code, so its sign must survive writing and reading.
    report.RunCode = -10;
    // Kept under the name "locked", as the German-text test expects.
    report.Problem = {TProblemId::AnotherUpdate, {"4242 (qbupdate)"}};
    report.Stopped = true;
    report.TimeLimitReached = true;
    report.LockHolder = "4242 (qbupdate)";
    report.CheckedOnly = true;
    report.Warnings = {{TProblemId::SettingNotUsed, {"DeferDays", "x"}}};
    // Check and Recheck hold different flags and only Check has a problem, so a swap of the two
    // would show in the comparison.
    report.Check = {true, false, {TProblemId::CheckFailed, {"1", "broken"}}};
    report.Recheck = {true, true, {}};
    return record;
}

// Renders every field through the shown form with German texts; comparing two Shown strings
// compares the records field by field as a reader would see them.
std::string Shown(const qb::TRunRecord& record) {
    return qb::DumpJson(qb::RunRecordJson(record, qb::ProblemTextGerman));
}

// The record kept, as JSON to change before it is read back.
TJson KeptJson(const qb::TRunRecord& record = Full()) {
    // Parses the written text so that a test can change, add or erase single fields before handing
    // it back through Read.
    return TJson::parse(qb::WriteRunRecord(record));
}

// Dumps the altered JSON back to text, so the reading path is the same one that reads text from
// disk.
std::optional<qb::TRunRecord> Read(const TJson& json) {
    return qb::ReadRunRecord(json.dump());
}

TEST(RunRecord, WhatIsKeptIsReadBack) {
    qb::TRunRecord plain;
    plain.Time = "2026-12-20T08:00:00Z";
    plain.Report.InstallerMode = false;
    // plain keeps every default except the time, so the round trip must hold for an almost empty
    // record too; its empty Host makes its trace line blank.
    for (const qb::TRunRecord& record : {Full(), plain}) {
        SCOPED_TRACE(record.Host);
        const std::string kept = qb::WriteRunRecord(record);
        const std::optional<qb::TRunRecord> back = qb::ReadRunRecord(kept);
        ASSERT_TRUE(back);
        EXPECT_EQ(Shown(*back), Shown(record));
        // Writing the read-back record must give the same bytes again, so neither writing nor
        // reading adds, drops or reorders anything.
        EXPECT_EQ(qb::WriteRunRecord(*back), kept);
    }
    // The problems as ids with their arguments, and their causes.
    const qb::TRunRecord back = *qb::ReadRunRecord(qb::WriteRunRecord(Full()));
    // Index 3 is the install type, whose problem has the two causes.
    const TProblem& problem = back.Report.Types.at(3).Problem;
    EXPECT_EQ(problem.Id, TProblemId::EverySourceFailed);
    ASSERT_EQ(problem.Causes.size(), 2u);
    EXPECT_EQ(problem.Causes[0].Id, TProblemId::DownloadFailed);
    EXPECT_EQ(problem.Causes[0].Args,
              (std::vector<std::string>{"http://a/install.zip", "timeout"}));
    EXPECT_EQ(back.Report.Types.at(1).Timing.WaveEndsAt, "2026-12-21T00:00:00Z");
    EXPECT_TRUE(back.Report.InstallerMode);
    EXPECT_EQ(back.Report.RunCode, -10);
}

// Kept in German, with the id beside it; shown in whatever words the
// caller gives.
TEST(RunRecord, AProblemIsKeptInGermanAndShownInTheReadersWords) {
    const TJson kept = KeptJson();
    EXPECT_EQ(kept["problem"]["name"], "locked");
    EXPECT_EQ(kept["problem"]["text"], qb::ProblemTextGerman(Full().Report.Problem));
    // The caller's text function replaces each problem's text with its id's name, so the shown
    // form takes its words from the caller and not from the kept German text.
    const TJson shown = qb::RunRecordJson(Full(), [](const TProblem& problem) {
        return std::string("<") + qb::ProblemName(problem.Id) + ">";
    });
    EXPECT_EQ(shown["problem"]["text"], "<locked>");
    // Cause 1 of the install problem has the Message id, shown here by its name.
    EXPECT_EQ(shown["types"][3]["problem"]["causes"][1]["text"], "<error>");
}

TEST(RunRecord, EverySourceIsKeptByItsName) {
    // Each source and the name it is kept under; None is kept as the empty string.
    const struct {
        qb::TPackageSource source;
        const char* name;
    } cases[] = {
        {qb::TPackageSource::None, ""},         {qb::TPackageSource::Local, "local"},
        {qb::TPackageSource::Server, "server"}, {qb::TPackageSource::Mirror, "mirror"},
        {qb::TPackageSource::Cache, "cache"},   {qb::TPackageSource::Media, "media"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qb::TRunRecord record = Full();
        record.Report.Types.at(0).Source = c.source;
        const TJson kept = KeptJson(record);
        EXPECT_EQ(kept["types"][0]["source"], c.name);
        EXPECT_EQ(Read(kept)->Report.Types.at(0).Source, c.source);
    }
    // A name of another spelling or case, a number or null is not a known source, so it reads as
    // None while the record itself still reads.
    for (const TJson& unknown : {TJson("ftp"), TJson("Server"), TJson(2), TJson(nullptr)}) {
        SCOPED_TRACE(unknown.dump());
        TJson kept = KeptJson();
        kept["types"][0]["source"] = unknown;
        EXPECT_EQ(Read(kept)->Report.Types.at(0).Source, qb::TPackageSource::None);
    }
}

// "full" clears both flags, "delta" sets Delta only and "in-place" sets both; an unknown word or
// another case sets neither, though dev was written with Delta set.
TEST(RunRecord, ThePackagesKindComesBack) {
    const struct {
        const char* package;
        bool delta;
        bool inPlace;
    } cases[] = {
        {"full", false, false}, {"delta", true, false},  {"in-place", true, true},
        {"none", false, false}, {"DELTA", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.package);
        TJson kept = KeptJson();
        kept["types"][0]["package"] = c.package;
        const qb::TTypeReport type = Read(kept)->Report.Types.at(0);
        EXPECT_EQ(type.Delta, c.delta);
        EXPECT_EQ(type.InPlace, c.inPlace);
    }
}

TEST(RunRecord, WhatIsNoRecordOfThisFormIsNone) {
    const std::string kept = qb::WriteRunRecord(Full());
    const auto with = [](const char* key, const TJson& value) {
        TJson json = KeptJson();
        json[key] = value;
        return json.dump();
    };
    const auto without = [](const char* key) {
        TJson json = KeptJson();
        json.erase(key);
        return json.dump();
    };
    qb::TRunRecord large = Full();
    // A host as long as the byte bound alone makes the written text larger than the bound, so the
    // reader refuses it whole.
    large.Host = std::string(qb::kMaxRecordBytes, 'h');
    const struct {
        const char* name;
        std::string text;
    } cases[] = {
        {"empty", ""},
        {"no JSON", "schema 2"},
        {"cut short", kept.substr(0, kept.size() / 2)},
        {"a list", "[" + kept + "]"},
        {"null", "null"},
        {"an empty object", "{}"},
        {"no schema", without("schema")},
        {"an older schema", with("schema", 1)},
        {"a newer schema", with("schema", qb::kRunRecordSchema + 1)},
        {"a schema as text", with("schema", "2")},
        {"a schema not whole", with("schema", 2.5)},
        {"no time", without("time")},
        {"an empty time", with("time", "")},
        {"a time that is a number", with("time", 20261220)},
        {"larger than any record", qb::WriteRunRecord(large)},
    };
    // Each case must give no record at all, not a default one.
    for (const auto& c : cases) {
        EXPECT_FALSE(qb::ReadRunRecord(c.text)) << c.name;
    }
    // The unaltered text reads, so each failure above comes from its one change.
    EXPECT_TRUE(qb::ReadRunRecord(kept));
}

// A field that is not of its kind is its default; what the reader does not
// know is passed over.
TEST(RunRecord, AFieldOfTheWrongKindIsItsDefaultAndAnUnknownOneIsPassedOver) {
    TJson kept = KeptJson();
    kept["future"] = {{"anything", 1}};
    kept["types"][0]["future"] = "x";
    // Each value from here on has the wrong JSON kind, such as a string for a boolean or a number,
    // a number for a string, or null; every one of them must come back as its default.
    kept["stopped"] = "true";
    kept["runCode"] = "-10";
    kept["host"] = 7;
    kept["lockHolder"] = nullptr;
    kept["check"] = "passed";
    kept["types"][1]["installed"] = 1;
    kept["types"][1]["timing"].erase("place");
    kept["types"][1]["timing"]["wave"] = "10";
    // A floating-point number is not of the whole-number kind here, even with no fraction, so
    // DeferDays reads as 0.
    kept["types"][1]["timing"]["deferDays"] = 2.0;
    // A bare boolean is not the kind this field is kept as, so both the flag and its time fall
    // back.
    kept["types"][2]["takenBack"] = true;
    kept["types"][3]["problem"]["name"] = "no-such-problem";
    // Of a number, a string, null and an object, only the string is kept as an argument.
    kept["types"][3]["message"]["args"] = {1, "a", nullptr, {{"b", 2}}};
    const std::optional<qb::TRunRecord> back = Read(kept);
    ASSERT_TRUE(back);
    const qb::TRunReport& report = back->Report;
    EXPECT_FALSE(report.Stopped);
    EXPECT_EQ(report.RunCode, 0);
    EXPECT_EQ(back->Host, "");
    EXPECT_EQ(report.LockHolder, "");
    EXPECT_FALSE(report.Check.Ran);
    EXPECT_TRUE(report.Recheck.Passed);
    ASSERT_EQ(report.Types.size(), 4u);
    EXPECT_EQ(report.Types[0].Date, "20261220");
    EXPECT_FALSE(report.Types[1].Installed);
    EXPECT_EQ(report.Types[1].Timing.Place, -1);
    EXPECT_EQ(report.Types[1].Timing.Percent, -1);
    EXPECT_EQ(report.Types[1].Timing.DeferDays, 0);
    // The due time still reads although other timing fields were wrong, so each field falls back
    // on its own.
    EXPECT_EQ(report.Types[1].Timing.DueAt, "2026-12-22T00:00:00Z");
    EXPECT_FALSE(report.Types[2].TakenBackForPractice);
    EXPECT_EQ(report.Types[2].TakenBackAt, "");
    EXPECT_TRUE(report.Types[3].Problem.Empty());
    EXPECT_EQ(report.Types[3].Message.Args, std::vector<std::string>{"a"});
}

// A type is read only with a result this program knows; a record others
// could write holds no more types, problems, arguments and causes, and no
// longer texts, than the bounds.
TEST(RunRecord, TypesAreKnownResultsAndEverythingIsBounded) {
    TJson kept = KeptJson();
    TJson types = TJson::array();
    // A number, a bare string, an entry without its result, one with an unknown result and one
    // with an outcome's name all come before the twelve good entries; none of the five is read.
    types.push_back(1);
    types.push_back("dev");
    TJson noDetail = kept["types"][0];
    noDetail.erase("detail");
    types.push_back(noDetail);
    TJson unknown = kept["types"][0];
    unknown["detail"] = "exploded";
    types.push_back(unknown);
    TJson byOutcome = kept["types"][0];
    byOutcome["detail"] = "current";  // an outcome's name, not a result's
    types.push_back(byOutcome);
    for (int i = 0; i < 12; ++i) {
        TJson type = kept["types"][0];
        type["type"] = "t" + std::to_string(i);
        types.push_back(type);
    }
    kept["types"] = types;
    const std::string longText(qb::kMaxRecordText + 10, 'x');
    kept["installDir"] = longText;
    // Built inside out: the outer problem has args "1", its cause "2", that cause's cause "3", and
    // the innermost "4".
    TJson deep = {{"name", "error"}, {"args", {"4"}}};
    for (const char* level : {"3", "2", "1"}) {
        deep = {{"name", "error"}, {"args", {level}}, {"causes", {deep}}};
    }
    // Twelve arguments of over-long text and twelve causes, so both lists and every text must be
    // cut.
    TJson many = {{"name", "error"}, {"args", TJson::array()}, {"causes", TJson::array()}};
    for (int i = 0; i < 12; ++i) {
        many["args"].push_back(longText);
        many["causes"].push_back(deep);
    }
    kept["problem"] = many;
    kept["warnings"] = TJson::array();
    for (int i = 0; i < 12; ++i) {
        kept["warnings"].push_back(deep);
    }
    const std::optional<qb::TRunRecord> back = Read(kept);
    ASSERT_TRUE(back);
    const qb::TRunReport& report = back->Report;
    // Of twelve good types only the first eight are read, t0 to t7.
    ASSERT_EQ(report.Types.size(), 8u);
    EXPECT_EQ(report.Types.front().Type, "t0");
    EXPECT_EQ(report.Types.back().Type, "t7");
    EXPECT_EQ(back->InstallDir, longText.substr(0, qb::kMaxRecordText));
    ASSERT_EQ(report.Problem.Args.size(), 8u);
    EXPECT_EQ(report.Problem.Args[0].size(), qb::kMaxRecordText);
    ASSERT_EQ(report.Problem.Causes.size(), 8u);
    EXPECT_EQ(report.Warnings.size(), 8u);
    // Two levels of causes below a problem; what lies deeper is left.
    const TProblem& first = report.Warnings.front();
    EXPECT_EQ(first.Args, std::vector<std::string>{"1"});
    ASSERT_EQ(first.Causes.size(), 1u);
    ASSERT_EQ(first.Causes[0].Causes.size(), 1u);
    EXPECT_EQ(first.Causes[0].Causes[0].Args, std::vector<std::string>{"3"});
    // The level with args "3" is two causes below the warning and has no causes, so the level with
    // "4" is left.
    EXPECT_TRUE(first.Causes[0].Causes[0].Causes.empty());
}

// Whatever bytes a field holds, the record is one line of ASCII, and what
// is not UTF-8 comes back replaced, the rest as it was.
TEST(RunRecord, TheWrittenFormIsOneLineOfAsciiWhateverTheFieldsHold) {
    qb::TRunRecord record = Full();
    // A newline, a tab, control bytes, DEL, a valid two-byte UTF-8 sequence and the bytes 0xff and
    // 0xfe, which are not UTF-8.
    record.Host = "ws\n1\t\x01\x7f\xc3\xa9\xff\xfe";
    record.Report.Types.at(0).Url = "http://x/\r\n\xe2\x80\xae.zip";
    const std::string kept = qb::WriteRunRecord(record);
    ASSERT_TRUE(kept.ends_with("\n"));
    // Every byte before the final newline lies in the printable ASCII range from 0x20 to 0x7e, so
    // the written record is a single line.
    for (size_t i = 0; i + 1 < kept.size(); ++i) {
        const auto byte = static_cast<unsigned char>(kept[i]);
        ASSERT_TRUE(byte >= 0x20 && byte < 0x7f) << "byte " << i << ": " << int(byte);
    }
    const std::optional<qb::TRunRecord> back = qb::ReadRunRecord(kept);
    ASSERT_TRUE(back);
    // Each invalid byte comes back as the three-byte replacement character, and every other byte
    // as it was, control bytes included.
    EXPECT_EQ(back->Host, "ws\n1\t\x01\x7f\xc3\xa9\xef\xbf\xbd\xef\xbf\xbd");
    // The carriage return, newline and valid three-byte sequence in the URL all come back
    // unchanged.
    EXPECT_EQ(back->Report.Types.at(0).Url, "http://x/\r\n\xe2\x80\xae.zip");
}

}  // namespace
