#include "quorbel/descriptor/ConfigInfoXml.h"

#include <gtest/gtest.h>

#include "common/base/KmException.h"
#include "quorbel/descriptor/XmlParserGuard.h"
#include "quorbel/model/Product.h"
#include "support/Sandbox.h"

namespace {

// Every relative URL is resolved against this base. It ends in "/", so an empty URL resolves to
// exactly this path.
const std::string kServerPath =
    std::string("http://127.0.0.1:8080/qbdata/") + qb::kInstallerProject + "/";

TEST(ResolveConfigUrl, Table) {
    struct Case {
        const char* url;
        std::string expected;
    } cases[] = {
        {"#QBCONFIGDIR#patch/patch.zip", kServerPath + "patch/patch.zip"},
        {"dev.zip", kServerPath + "dev.zip"},
        {"http://other/x.zip", "http://other/x.zip"},
        {"HTTPS://other/x.zip", "HTTPS://other/x.zip"},
        {"ftp://other/x.zip", "ftp://other/x.zip"},
        {"c:/x.zip", "c:/x.zip"},
        // The marker is looked for with case, so in small letters it is part
        // of a relative path.
        {"#qbconfigdir#dev.zip", kServerPath + "#qbconfigdir#dev.zip"},
        // Found with case, replaced at its first occurrence in any case; later
        // ones stay.
        {"#qbconfigdir#a/#QBCONFIGDIR#b", kServerPath + "a/#QBCONFIGDIR#b"},
        {"#QBCONFIGDIR##QBCONFIGDIR#", kServerPath + "#QBCONFIGDIR#"},
        {"", kServerPath},
        {"httpfoo.zip", "httpfoo.zip"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(qb::ResolveConfigUrl(c.url, kServerPath), c.expected) << c.url;
    }
}

class ConfigInfoXmlTest : public ::testing::Test {
  protected:
    // Each call overwrites the same configinfo.xml in the temporary folder. Failure surfaces as a
    // km::Exception, as the EXPECT_THROW(Load(...)) checks show, so callers dereference the result
    // directly.
    std::unique_ptr<qb::TConfigInfoXml> Load(const std::string& bytes) {
        kmtest::WriteTextFile(dir.Path() / "configinfo.xml", bytes);
        return qb::TConfigInfoXml::LoadFromFile((dir.Path() / "configinfo.xml").string());
    }
    // guard is constructed before dir and destroyed after it, so it stays alive for every Load.
    qb::TXmlParserGuard guard;
    kmtest::TempDir dir;
};

// The second <patch> with date "second" is ignored. "  20240611 " trims to "20240611", and the
// CDATA " /s "a b" " trims to /s "a b". Empty and self-closing elements give "", a missing entry
// gives four empty fields, and "Patch" finds nothing.
TEST_F(ConfigInfoXmlTest, ReadsEntriesTrimmedFirstElementWins) {
    auto xml = Load(R"(<?xml version="1.0" encoding="UTF-8"?>
<config>
  <other><date>x</date></other>
  <patch>
    <date>  20240611 </date>
    <url>#QBCONFIGDIR#patch/patch.zip</url>
    <torun></torun>
    <runparams><![CDATA[ /s "a b" ]]></runparams>
  </patch>
  <patch><date>second</date></patch>
  <dev><date/></dev>
</config>)");
    const qb::TConfigInfoXmlData patch = xml->ReadEntry("patch");
    EXPECT_EQ(patch.Date, "20240611");
    EXPECT_EQ(patch.Url, "#QBCONFIGDIR#patch/patch.zip");
    EXPECT_EQ(patch.ToRun, "");
    EXPECT_EQ(patch.RunParams, "/s \"a b\"");
    EXPECT_EQ(xml->ReadEntry("dev").Date, "");
    EXPECT_EQ(xml->ReadEntry("dev").Url, "");
    const qb::TConfigInfoXmlData none = xml->ReadEntry("install");
    EXPECT_TRUE(none.Date.empty() && none.Url.empty() && none.ToRun.empty() &&
                none.RunParams.empty());
    EXPECT_EQ(xml->ReadEntry("Patch").Date, "");  // names match with case
}

TEST_F(ConfigInfoXmlTest, ValueElementsHoldOneTextNode) {
    // Each text mixes a comment, a child element, CDATA beside text, or a declared entity into
    // date, and ReadEntry must throw the German message for each.
    const char* bad[] = {
        "<c><dev><date>a<!-- x -->b</date></dev></c>",
        "<c><dev><date>a<b/></date></dev></c>",
        "<c><dev><date><![CDATA[a]]>b</date></dev></c>",
        "<!DOCTYPE c [<!ENTITY e \"x\">]><c><dev><date>&e;</date></dev></c>",
    };
    for (const char* text : bad) {
        auto xml = Load(text);
        try {
            xml->ReadEntry("dev");
            // This line is reached only when ReadEntry threw nothing.
            ADD_FAILURE() << text;
        } catch (const km::Exception& e) {
            EXPECT_STREQ(e.what(), "Element \"date\" enthält keinen einzelnen Textknoten") << text;
        }
    }
    // Whitespace around a single CDATA section is accepted and trimmed away, leaving "a".
    EXPECT_EQ(Load("<c><dev><date>\n  <![CDATA[a]]>\n</date></dev></c>")->ReadEntry("dev").Date,
              "a");
    // The predefined &amp; and numeric &#228; are expanded to "&" and "ä", unlike the declared &e;
    // above.
    EXPECT_EQ(Load("<c><dev><date>a&amp;b&#228;</date></dev></c>")->ReadEntry("dev").Date, "a&bä");
}

// Both single-byte descriptors must come back as UTF-8: 0xFC as ü in both encodings, and 0x80 as
// the euro sign in windows-1252.
TEST_F(ConfigInfoXmlTest, Encodings) {
    // windows-1252 and ISO-8859-1 descriptors with umlauts, UTF-16 with a BOM.
    EXPECT_EQ(Load("<?xml version=\"1.0\" encoding=\"windows-1252\"?><c><dev><torun>M\xfc"
                   "ller \x80.exe</torun></dev></c>")
                  ->ReadEntry("dev")
                  .ToRun,
              "Müller €.exe");
    EXPECT_EQ(
        Load("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><c><dev><torun>\xe4</torun></dev></c>")
            ->ReadEntry("dev")
            .ToRun,
        "ä");
    // This builds UTF-16LE by hand: the BOM FF FE, then each char16_t as low byte and high byte,
    // so ö (U+00F6) becomes F6 00.
    std::string utf16 = "\xff\xfe";
    for (char16_t ch : std::u16string(u"<c><dev><date>d\u00f6</date></dev></c>")) {
        utf16 += static_cast<char>(ch & 0xff);
        utf16 += static_cast<char>(ch >> 8);
    }
    EXPECT_EQ(Load(utf16)->ReadEntry("dev").Date, "dö");
}

// Either outcome is accepted for the external entity, a refused load or a throwing ReadEntry, but
// the secret file's text must never come back.
TEST_F(ConfigInfoXmlTest, RefusesBadAndHostileDescriptors) {
    kmtest::WriteTextFile(dir.Path() / "secret.txt", "SECRET");
    const std::string external = "<!DOCTYPE c [<!ENTITY e SYSTEM \"file://" +
                                 (dir.Path() / "secret.txt").string() +
                                 "\">]><c><dev><date>&e;</date></dev></c>";
    // An external entity is never read: it stays an entity reference.
    try {
        auto xml = Load(external);
        EXPECT_THROW(xml->ReadEntry("dev"), km::Exception);
    } catch (const km::Exception&) {
        // refusing the whole descriptor is fine too
    }
    // Each entity repeats the one before ten times, so a is 10 characters and h would expand to
    // 10^8; ReadEntry must throw rather than build it.
    const std::string laughs =
        "<!DOCTYPE c [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">"
        "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\"><!ENTITY d "
        "\"&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;\">"
        "<!ENTITY e \"&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;\"><!ENTITY f "
        "\"&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;\">"
        "<!ENTITY g \"&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;\"><!ENTITY h "
        "\"&g;&g;&g;&g;&g;&g;&g;&g;&g;&g;\">]>"
        "<c><dev><date>&h;</date></dev></c>";
    try {
        auto xml = Load(laughs);
        EXPECT_THROW(xml->ReadEntry("dev"), km::Exception);
    } catch (const km::Exception&) {
    }
    // Empty input, an unclosed element, plain text and HTML without its closing tags must all fail
    // at load.
    for (const char* text : {"", "<c><dev>", "not xml at all", "<html><body>404</body>"}) {
        EXPECT_THROW(Load(text), km::Exception) << text;
    }
    // A descriptor one byte over kMaxConfigInfoXmlSize must be refused, even though it is only
    // spaces.
    EXPECT_THROW(Load(std::string(qb::kMaxConfigInfoXmlSize + 1, ' ')), km::Exception);
}

// The product's check is read leniently: one that would reach outside the
// installation folder, or is not plain text, counts as none; the time is
// bounded.
TEST(ConfigInfoXmlCheck, Table) {
    const qb::TXmlParserGuard guard;
    const struct {
        const char* check;
        const char* program;
        const char* params;
        int timeout;
    } cases[] = {
        {"", "", "", 60},
        {"<check><program>bin/quorbel</program><params>--self-test</params></check>", "bin/quorbel",
         "--self-test", 60},
        {"<check><program>t.sh</program><timeout>5</timeout></check>", "t.sh", "", 5},
        {"<check><program>t.sh</program><timeout>0</timeout></check>", "t.sh", "", 1},
        {"<check><program>t.sh</program><timeout>9999</timeout></check>", "t.sh", "", 600},
        {"<check><program>t.sh</program><timeout>99999999</timeout></check>", "t.sh", "", 600},
        {"<check><program>t.sh</program><timeout>soon</timeout></check>", "t.sh", "", 60},
        {"<check><program>/usr/bin/true</program></check>", "", "", 60},
        {"<check><program>../x</program></check>", "", "", 60},
        {"<check><program>bin/../../x</program></check>", "", "", 60},
        {"<check><program>bin/..</program></check>", "", "", 60},
        {"<check><program>a<b/>c</program></check>", "", "", 60},
        // The name reaches the system call that starts the check.
        {"<check><program>bin/quor&#10;bel</program></check>", "", "", 60},
        {"<check><program>bin/a\tb</program></check>", "", "", 60},
        {"<check><params>--x</params></check>", "", "", 60},
    };
    // Each check follows a valid dev entry inside configinfo. Timeouts 0 give 1, 9999 and 99999999
    // give 600, and "soon" or none give 60. An absolute program, a "..", a child element, a
    // control character, or params without a program give an empty program.
    for (const auto& c : cases) {
        const auto xml = qb::TConfigInfoXml::LoadFromBytes(
            std::string("<configinfo><dev><date>1</date><url>d.zip</url></dev>") + c.check +
            "</configinfo>");
        const qb::TCheckSpec spec = xml->ReadCheck();
        EXPECT_EQ(spec.Program, c.program) << c.check;
        EXPECT_EQ(spec.Params, c.params) << c.check;
        EXPECT_EQ(spec.TimeoutSeconds, c.timeout) << c.check;
    }
}

}  // namespace
