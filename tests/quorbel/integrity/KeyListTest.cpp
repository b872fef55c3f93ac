/*
 * Tests which JSON texts ParseKeyList accepts as a key list and which file names IsKeyListFileName
 * accepts as key-list files. The list helper builds one fixed object and varies only the version,
 * the online keys, the threshold and an optional extra field, so each refused case differs from a
 * valid list in a single point. Finally, a parsed list written back with KeyListText must parse
 * again to the same online keys.
 */
#include "quorbel/integrity/KeyList.h"

#include <gtest/gtest.h>

#include "common/crypto/Crypto.h"

namespace {

// The key is base64 of 32 copies of one byte. Thirty-two bytes is the length accepted here, while
// the five bytes of "short" are refused.
std::string Key(char fill) {
    return km::EncodeBase64(std::string(32, fill));
}

// What a product takes as a key list, and what it refuses unread: anything
// that would let a list name less than it seems to (a key twice, a
// threshold nobody can or everybody must meet) is no list at all.
TEST(KeyList, OnlyAWellFormedListIsAList) {
    const std::string a = Key('a');
    const std::string b = Key('b');
    const auto list = [&](const std::string& version, const std::string& online,
                          const std::string& threshold, const std::string& extra = "") {
        return "{\"version\": " + version + ", \"expires\": \"2027-01-01T00:00:00Z\", " +
               "\"online\": " + online + ", \"threshold\": " + threshold + ", \"root\": [\"" + a +
               "\"], \"root_threshold\": 1" + extra + "}";
    };
    const struct {
        const char* name;
        std::string text;
        // A threshold must be at least 1 and at most the number of distinct keys. Version and
        // fast_forward must be JSON numbers and booleans rather than text, and the top level must
        // be an object.
        bool valid;
    } cases[] = {
        {"two online keys, one needed", list("3", "[\"" + a + "\", \"" + b + "\"]", "1"), true},
        {"fast-forward", list("3", "[\"" + a + "\"]", "1", ", \"fast_forward\": true"), true},
        {"a key twice", list("3", "[\"" + a + "\", \"" + a + "\"]", "2"), false},
        {"threshold 0", list("3", "[\"" + a + "\"]", "0"), false},
        {"threshold above the keys", list("3", "[\"" + a + "\"]", "2"), false},
        {"no keys", list("3", "[]", "1"), false},
        {"not 32 bytes", list("3", "[\"" + km::EncodeBase64("short") + "\"]", "1"), false},
        {"version 0", list("0", "[\"" + a + "\"]", "1"), false},
        {"version as text", list("\"3\"", "[\"" + a + "\"]", "1"), false},
        {"fast-forward as text", list("3", "[\"" + a + "\"]", "1", ", \"fast_forward\": \"yes\""),
         false},
        {"not JSON", "version 3", false},
        {"an array", "[1, 2]", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(qb::ParseKeyList(c.text).has_value(), c.valid) << c.name;
    }
    // Two distinct keys with threshold 2 are valid, and this list is used for the round trip
    // through KeyListText.
    const std::optional<qb::TKeyList> parsed =
        qb::ParseKeyList(list("3", "[\"" + a + "\", \"" + b + "\"]", "2"));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(qb::ParseKeyList(qb::KeyListText(*parsed))->Online, parsed->Online);
}

// A name is accepted as "keys", an optional positive decimal number without a leading zero, then
// ".json" and an optional ".sig". An empty or non-numeric number, "-1", "01", a longer suffix or
// any path part is refused.
TEST(KeyList, OnlyItsOwnFileNamesTravelOnMedia) {
    for (const char* name : {"keys.json", "keys.json.sig", "keys.1.json", "keys.42.json.sig"}) {
        EXPECT_TRUE(qb::IsKeyListFileName(name)) << name;
    }
    for (const char* name : {"keys..json", "keys.01.json", "keys.-1.json", "keys.1.json.sigs",
                             "keys.1.json/x", "../keys.json", "keys.x.json", "keysjson"}) {
        EXPECT_FALSE(qb::IsKeyListFileName(name)) << name;
    }
}

}  // namespace
