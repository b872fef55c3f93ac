// The build's list of archive passwords: each type's password as the hex of
// its bytes; a list that is not one is refused whole, never half read.

#include "quorbel/model/ArchivePassword.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "common/base/KmException.h"

namespace {

using namespace std::string_literals;

TEST(ArchivePassword, AHexListGivesEachTypeItsBytes) {
    const struct {
        const char* list;
        std::map<std::string, std::string> passwords;  // types not named have ""
    } cases[] = {
        {"", {}},
        {"patch=50617373", {{"patch", "Pass"}}},
        {"patch=50,dev=4A4b", {{"patch", "P"}, {"dev", "JK"}}},
        {"patch=C3B6", {{"patch", "\xC3\xB6"s}}},
        {"patch=", {}},
        {"patch=50,", {{"patch", "P"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.list);
        const qb::TArchivePasswordSource source = qb::ArchivePasswordsFromHexList(c.list);
        for (const char* type : {"patch", "dev", "partner", "install"}) {
            const auto found = c.passwords.find(type);
            EXPECT_EQ(source(type), found == c.passwords.end() ? "" : found->second) << type;
        }
    }
}

TEST(ArchivePassword, AListThatIsNotOneIsRefused) {
    for (const char* list : {"patch", "patch=5", "patch=506", "patch=5G", "patch=+5", "patch=-5",
                             "patch=0x50", "patch=50 ", "patch=50,dev", ",patch=50"}) {
        SCOPED_TRACE(list);
        EXPECT_THROW(qb::ArchivePasswordsFromHexList(list), km::EInternalError);
    }
}

}  // namespace
