// The descriptor the publisher writes, as programs in the field read it: its
// element names are theirs and never change, and the program's reader takes
// back everything the publisher wrote.

#include "DescriptorModel.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "PublishError.h"
#include "common/base/KmException.h"
#include "quorbel/descriptor/Rollout.h"

namespace {

using qbpublish::TDescriptorModel;
using qbpublish::TPackageEntry;

// The URL comes from the type ("patch" becomes "patch.zip"); fields left unset come out as empty
// elements, like dev's torun, runparams, sha256 and size.
TPackageEntry Entry(const std::string& type, const std::string& date) {
    TPackageEntry entry;
    entry.Type = type;
    entry.Date = date;
    entry.Url = type + ".zip";
    return entry;
}

// Every element the publisher writes, each once at least.
TDescriptorModel FullModel() {
    TDescriptorModel model;
    model.Published = "2026-03-01T10:00:00Z";
    model.Supersedes = "2026-04-01T10:00:00Z";
    model.Expires = "2026-03-31T10:00:00Z";
    TPackageEntry patch = Entry("patch", "20260301");
    patch.ToRun = "setup.sh";
    patch.RunParams = "--quiet";
    patch.Sha256 = std::string(64, 'a');
    patch.Size = "1234";
    patch.Mirrors = {"http://m1/patch.zip", "http://m2/patch.zip"};
    // The final bool chooses the element: false writes <delta>, true writes <diffdelta>, as the
    // expected XML shows.
    patch.Deltas = {{"20260201", "patch-20260201.delta", std::string(64, 'b'), "12", false},
                    {"20260215", "patch-20260215.diffdelta", std::string(64, 'c'), "34", true}};
    patch.Rollout.Present = true;
    patch.Rollout.Start = "2026-03-01T12:00:00Z";
    // The wave text reappears unchanged under <waves>.
    patch.Rollout.Waves = *qb::ParseWaves("10@1h,100@2d");
    TPackageEntry dev = Entry("dev", "20260302");
    dev.Critical = true;
    dev.Rollout.Present = true;
    // A halted rollout with no start or waves writes only <halted/> inside <rollout>.
    dev.Rollout.Halted = true;
    // In the order of the update types, as the reader gives them back.
    model.Entries = {dev, patch};
    // Program, params and timeout, written as the <check> element.
    model.Check = {"bin/check", "--quick", 20};
    return model;
}

// An exact string comparison: any change to element names, their order or the one-space-per-level
// indentation fails this test.
TEST(DescriptorModel, WritesTheElementsProgramsInTheFieldRead) {
    const std::string sha(64, 'a');
    EXPECT_EQ(qbpublish::DescriptorXml(FullModel()),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<configinfo>\n"
              " <published>2026-03-01T10:00:00Z</published>\n"
              " <supersedes>2026-04-01T10:00:00Z</supersedes>\n"
              " <expires>2026-03-31T10:00:00Z</expires>\n"
              " <dev>\n"
              "  <date>20260302</date>\n"
              "  <url>dev.zip</url>\n"
              "  <torun></torun>\n"
              "  <runparams></runparams>\n"
              "  <sha256></sha256>\n"
              "  <size></size>\n"
              "  <critical/>\n"
              "  <rollout>\n"
              "   <halted/>\n"
              "  </rollout>\n"
              " </dev>\n"
              " <patch>\n"
              "  <date>20260301</date>\n"
              "  <url>patch.zip</url>\n"
              "  <torun>setup.sh</torun>\n"
              "  <runparams>--quiet</runparams>\n"
              "  <sha256>" +
                  sha +
                  "</sha256>\n"
                  "  <size>1234</size>\n"
                  "  <mirror>http://m1/patch.zip</mirror>\n"
                  "  <mirror>http://m2/patch.zip</mirror>\n"
                  "  <delta>\n"
                  "   <base>20260201</base>\n"
                  "   <url>patch-20260201.delta</url>\n"
                  "   <sha256>" +
                  std::string(64, 'b') +
                  "</sha256>\n"
                  "   <size>12</size>\n"
                  "  </delta>\n"
                  "  <diffdelta>\n"
                  "   <base>20260215</base>\n"
                  "   <url>patch-20260215.diffdelta</url>\n"
                  "   <sha256>" +
                  std::string(64, 'c') +
                  "</sha256>\n"
                  "   <size>34</size>\n"
                  "  </diffdelta>\n"
                  "  <rollout>\n"
                  "   <start>2026-03-01T12:00:00Z</start>\n"
                  "   <waves>10@1h,100@2d</waves>\n"
                  "  </rollout>\n"
                  " </patch>\n"
                  " <check>\n"
                  "  <program>bin/check</program>\n"
                  "  <params>--quick</params>\n"
                  "  <timeout>20</timeout>\n"
                  " </check>\n"
                  "</configinfo>\n");
}

// What the publisher writes, the program reads back: written again from what
// was read, the descriptor is the same to the byte.
TEST(DescriptorModel, ReadsBackWhatItWrote) {
    // The trailing underscore is there because unsigned is a keyword; this model sets no dates or
    // check, just one entry.
    TDescriptorModel unsigned_;
    unsigned_.Entries = {Entry("install", "7")};
    TDescriptorModel markOnly;
    // Critical without a rollout, so only <critical/> marks it.
    markOnly.Entries = {Entry("partner", "20260101")};
    markOnly.Entries[0].Critical = true;
    const struct {
        const char* name;
        TDescriptorModel model;
    } cases[] = {
        {"every element", FullModel()},
        {"an unsigned descriptor of one type", unsigned_},
        {"a critical mark without a rollout", markOnly},
    };
    // Each case is written, read and written again; the bytes must match, and type, critical mark
    // and delta count are checked per entry.
    for (const auto& c : cases) {
        const std::string written = qbpublish::DescriptorXml(c.model);
        const TDescriptorModel read = qbpublish::ReadDescriptorModel(written);
        EXPECT_EQ(qbpublish::DescriptorXml(read), written) << c.name;
        ASSERT_EQ(read.Entries.size(), c.model.Entries.size()) << c.name;
        for (size_t i = 0; i < read.Entries.size(); ++i) {
            EXPECT_EQ(read.Entries[i].Type, c.model.Entries[i].Type) << c.name;
            EXPECT_EQ(read.Entries[i].Critical, c.model.Entries[i].Critical) << c.name;
            EXPECT_EQ(read.Entries[i].Deltas.size(), c.model.Entries[i].Deltas.size()) << c.name;
        }
    }
}

// The publisher's refusal is one of the project's exceptions: a caller of
// the library that catches the family catches it, under its own name.
TEST(DescriptorModel, RefusesWhatIsNoDescriptor) {
    try {
        // The XML is unclosed; a refusal of any type other than km::Exception escapes the catch
        // and fails the test through gtest.
        qbpublish::ReadDescriptorModel("<configinfo><patch>");
        // Reached only when nothing was thrown.
        ADD_FAILURE() << "no refusal";
    } catch (const km::Exception& e) {
        // The class name must agree both through the member and through the free function.
        EXPECT_STREQ(e.ClassName(), "EPublishError");
        EXPECT_EQ(km::ExceptionClassName(e), "EPublishError");
        EXPECT_TRUE(e.Message().starts_with("Not a descriptor: ")) << e.Message();
    }
}

}  // namespace
