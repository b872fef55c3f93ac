// The manifest a delta package carries: written by the publisher, read by
// the product, nothing lost on the way, and nothing but a manifest taken.

#include "quorbel/delta/DeltaManifest.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using qb::TDeltaItem;
using qb::TDeltaManifest;

// kA and kB are 64 characters long, the length of a hex SHA-256 digest. File gives every file kA
// as its own digest, and kB serves as a base digest that differs from it.
const std::string kA(64, 'a');
const std::string kB(64, 'b');

// Base and entry default to empty, as Same items carry neither, so the round trip must give back
// empty strings for them.
TDeltaItem File(TDeltaItem::TKind kind, const std::string& path, unsigned mode, int64_t size,
                const std::string& base = {}, const std::string& entry = {}) {
    TDeltaItem item;
    item.Kind = kind;
    item.Path = path;
    item.Mode = mode;
    item.MTime = 1765000000;  // a time of day without any daylight saving ambiguity
    item.Size = size;
    item.Sha256 = kA;
    item.BaseSha256 = base;
    item.Entry = entry;
    return item;
}

// Only Path is set. SameItem compares items of kind Folder by Kind and Path alone, so a folder's
// mode, time, size and digests are never checked.
TDeltaItem Folder(const std::string& path) {
    TDeltaItem item;
    item.Path = path;
    return item;
}

// The Folder test short-circuits: for a folder the file fields are skipped, and for any other kind
// every field must match.
bool SameItem(const TDeltaItem& a, const TDeltaItem& b) {
    return a.Kind == b.Kind && a.Path == b.Path &&
           (a.Kind == TDeltaItem::TKind::Folder ||
            (a.Mode == b.Mode && a.MTime == b.MTime && a.Size == b.Size && a.Sha256 == b.Sha256 &&
             a.BaseSha256 == b.BaseSha256 && a.Entry == b.Entry));
}

// Each case is written, parsed back and compared field by field. The last check ties the header to
// the content: only "a diff patch", the one case with a Diff item, may start with "qbdelta 2\n".
TEST(DeltaManifest, WhatIsWrittenIsReadBack) {
    const struct {
        const char* name;
        TDeltaManifest manifest;
    } cases[] = {
        {"nothing changed", {"patch", "20261201", {Folder("patch")}, {}}},
        {"every way to make a file",
         {"dev",
          "20261201",
          {Folder("dev"), Folder("dev/sub"),
           File(TDeltaItem::TKind::Same, "dev/same.cfg", 0644, 10),
           File(TDeltaItem::TKind::Patch, "dev/sub/changed.bin", 0755, 1 << 20, kB, "p/1"),
           File(TDeltaItem::TKind::Add, "dev/new file with spaces.txt", 0600, 0, {}, "a/2")},
          {"dev/gone.cfg", "dev/old folder/x"}}},
        {"a diff patch",
         {"patch",
          "20261201",
          {Folder("patch"), File(TDeltaItem::TKind::Diff, "patch/app.bin", 0755, 99, kB, "p/1"),
           File(TDeltaItem::TKind::Patch, "patch/data.db", 0644, 9, kB, "p/2")},
          {}}},
        {"names that are not ASCII",
         {"partner",
          "2026-12-01",
          {File(TDeltaItem::TKind::Same, "partner/Übersicht.xml", 0644, 3)},
          {"partner/Größe.txt"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const qb::TResult<TDeltaManifest> read =
            qb::ParseDeltaManifest(qb::WriteDeltaManifest(c.manifest));
        // ASSERT stops the case before the dereferences below when parsing failed, and prints the
        // problem as German text.
        ASSERT_TRUE(read) << qb::ProblemTextGerman(read.Failure().Problem);
        EXPECT_EQ(read->Type, c.manifest.Type);
        EXPECT_EQ(read->Base, c.manifest.Base);
        // The sizes must match before the loop, or the index could run past the shorter vector.
        ASSERT_EQ(read->Items.size(), c.manifest.Items.size());
        for (size_t i = 0; i < read->Items.size(); ++i) {
            EXPECT_TRUE(SameItem(read->Items[i], c.manifest.Items[i])) << read->Items[i].Path;
        }
        EXPECT_EQ(read->Removed, c.manifest.Removed);
        // Version 2 only where a diff needs it.
        EXPECT_EQ(qb::WriteDeltaManifest(c.manifest).starts_with("qbdelta 2\n"),
                  std::string(c.name) == "a diff patch");
    }
}

// Every time the reader takes is written back as it was read: a year
// before 1000 too (the reader needs its four digits).
TEST(DeltaManifest, EveryTimeReadIsWrittenBack) {
    // The stamps are an ordinary time, a day after the Unix epoch, the years 26 and 1 with leading
    // zeros, and the last second of year 9999. Each must survive parse and write unchanged.
    for (const char* stamp : {"20261201120000", "19700102000000", "00261209120000",
                              "00010101000000", "99991231235959"}) {
        SCOPED_TRACE(stamp);
        // This is a minimal version-1 manifest with one tab-separated file line: kind f, octal
        // mode 644, the stamp, size 3, digest kA, "same", "-" for base and entry, then the path.
        const std::string text = "qbdelta 1\ntype dev\nbase 1\nf\t644\t" + std::string(stamp) +
                                 "\t3\t" + kA + "\tsame\t-\t-\tdev/a\n";
        const qb::TResult<TDeltaManifest> read = qb::ParseDeltaManifest(text);
        ASSERT_TRUE(read) << qb::ProblemTextGerman(read.Failure().Problem);
        // The whole text is compared, so the writer must reproduce header, field layout and
        // trailing newline byte for byte.
        EXPECT_EQ(qb::WriteDeltaManifest(read.Value()), text);
    }
}

TEST(DeltaManifest, AnythingElseIsRefusedWithItsLine) {
    const std::string head = "qbdelta 1\ntype dev\nbase 1\n";
    // These are the first five fields of a file line, ending in a tab, so cases append the kind
    // and the remaining fields.
    const std::string file = "f\t644\t20261201120000\t3\t" + kA + "\t";
    // Texts that end before the header is complete ("" or no base line) must name "incomplete"
    // instead of a line. The NUL cases pass an explicit length to std::string, because the const
    // char* constructor would stop at the first NUL.
    const struct {
        const char* name;
        std::string text;
        const char* error;
    } cases[] = {
        {"empty", "", "incomplete"},
        {"another version", "qbdelta 3\ntype dev\nbase 1\n", "line 1"},
        // What programs of version 1 never read stays out of its manifests.
        {"a diff in version 1", head + file + "diff\t" + kA + "\tp/1\tdev/a\n", "line 4"},
        {"no type", "qbdelta 1\nbase 1\n", "line 2"},
        {"no base", "qbdelta 1\ntype dev\n", "incomplete"},
        {"an unknown entry", head + "x\tdev/a\n", "line 4"},
        {"a mode that is not octal",
         head + "f\t9z\t20261201120000\t3\t" + kA + "\tsame\t-\t-\tdev/a\n", "line 4"},
        {"a time that is no time", head + "f\t644\t2026120112\t3\t" + kA + "\tsame\t-\t-\tdev/a\n",
         "line 4"},
        {"a negative size", head + "f\t644\t20261201120000\t-3\t" + kA + "\tsame\t-\t-\tdev/a\n",
         "line 4"},
        {"a digest that is none", head + "f\t644\t20261201120000\t3\tabc\tsame\t-\t-\tdev/a\n",
         "line 4"},
        {"a patch without its base", head + file + "patch\t-\tp/1\tdev/a\n", "line 4"},
        {"an added file without its entry", head + file + "add\t-\t-\tdev/a\n", "line 4"},
        {"too few fields", head + file + "same\t-\tdev/a\n", "line 4"},
        // Names reach the rebuild's system calls: a NUL would cut "..\0" to "..".
        {"a path with NUL bytes", head + "d\tdev/" + std::string("..\0/..\0/tmp", 11) + "\n",
         "line 4: not an entry"},
        {"a file's path with a NUL byte",
         head + file + "add\t-\ta/1\tdev/" + std::string("..\0/x", 5) + "\n",
         "line 4: not an entry"},
        {"an entry with a NUL byte",
         head + file + "add\t-\t" + std::string("a/1\0/../../x", 12) + "\tdev/a\n",
         "line 4: not an entry"},
        {"a removed path with a control byte", head + "r\tdev/a\x1b[2J\n", "line 4: not an entry"},
        {"an empty path", head + "d\t\n", "line 4: not an entry"},
        {"an empty entry", head + file + "add\t-\t\tdev/a\n", "line 4: not an entry"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const qb::TResult<TDeltaManifest> read = qb::ParseDeltaManifest(c.text);
        ASSERT_FALSE(read);
        EXPECT_EQ(read.Failure().Problem.Id, qb::TProblemId::DeltaUnusable);
        // The size is asserted first so that Args[0] below never reads an empty vector.
        ASSERT_EQ(read.Failure().Problem.Args.size(), 1u);
        const std::string& error = read.Failure().Problem.Args[0];
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
}

}  // namespace
