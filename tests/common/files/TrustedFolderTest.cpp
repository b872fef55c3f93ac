#include "common/files/TrustedFolder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "support/Sandbox.h"

namespace {

namespace fs = std::filesystem;

// A folder a person names for root to fill: made where it is missing, also
// below a sticky folder such as /tmp, but never where another account could
// have chosen or could change it.
TEST(TrustedFolder, MadeWhereMissingNeverWhereAnotherAccountDecides) {
    const kmtest::TempDir dir;
    const fs::path sticky = dir.Path() / "sticky";
    fs::create_directories(sticky);
    ::chmod(sticky.c_str(), 01777);
    std::string why;
    const km::TDir made = km::OpenTrustedFolder((sticky / "new/media/").string(), true, why);
    ASSERT_TRUE(made.Valid()) << why;
    EXPECT_TRUE(fs::is_directory(sticky / "new/media"));
    EXPECT_FALSE(km::OpenTrustedFolder((sticky / "other").string(), false, why).Valid());
    EXPECT_FALSE(fs::exists(sticky / "other"));
    if (::geteuid() != 0) {
        return;
    }
    const fs::path theirs = sticky / "theirs";
    fs::create_directories(theirs);
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
    fs::create_directory_symlink(dir.Path(), sticky / "their-link");
    ASSERT_EQ(::lchown((sticky / "their-link").c_str(), 65534, 65534), 0);
    for (const fs::path& refused : {theirs, theirs / "below", sticky / "their-link/x"}) {
        SCOPED_TRACE(refused.string());
        EXPECT_FALSE(km::OpenTrustedFolder(refused.string(), true, why).Valid());
    }
    EXPECT_TRUE(fs::is_empty(theirs));
    EXPECT_FALSE(fs::exists(dir.Path() / "x"));
}

}  // namespace
