/*
 * Tests the two guards on paths taken from zip entries. SafeEntryPath turns an entry name into a
 * relative path with forward slashes, or refuses it. TExtractTarget refuses on its own any
 * component that is not a plain name when it creates folders and files beneath an open directory
 * descriptor. Names are shown through PrintableText, so NULs and control bytes are visible in
 * failures.
 */
#include "common/zip/ExtractTarget.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <string_view>

#include <gtest/gtest.h>

#include "common/base/TextUtil.h"
#include "common/files/Dir.h"
#include "common/files/UniqueFd.h"
#include "support/Sandbox.h"

namespace {

using namespace std::string_view_literals;

TEST(ExtractTarget, SafeEntryPath) {
    struct Case {
        std::string_view name;
        std::optional<std::string> path;
    };
    // Backslashes become slashes, and ".", empty and trailing components drop out. A name is
    // refused for "..", a leading slash or backslash, a drive letter (one letter then a colon,
    // unlike "dev:x"), a NUL or a control byte. Bytes above 0x7f pass.
    const Case cases[] = {
        {"dev/a.txt", "dev/a.txt"},
        {"dev\\sub\\a.txt", "dev/sub/a.txt"},
        {"dev/", "dev"},
        {"./dev//a", "dev/a"},
        {"a..b/..c", "a..b/..c"},
        {"dev:x", "dev:x"},
        {"", ""},
        {"./", ""},
        {"..", std::nullopt},
        {"../a", std::nullopt},
        {"a/../b", std::nullopt},
        {"a\\..\\..\\b", std::nullopt},
        {"/etc/passwd", std::nullopt},
        {"\\etc", std::nullopt},
        {"\\\\host\\share", std::nullopt},
        {"C:\\x", std::nullopt},
        {"z:x", std::nullopt},
        // A NUL ends the name the kernel reads: "..\0" would arrive as "..".
        {"patch/..\0/..\0/tmp/x"sv, std::nullopt},
        {"a\0b"sv, std::nullopt},
        {"dev/a\nb", std::nullopt},
        {"dev/\x7f", std::nullopt},
        {"dev/\x1b[2J", std::nullopt},
        {"dev/\xc3\xa4.txt", "dev/\xc3\xa4.txt"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(km::SafeEntryPath(c.name), c.path) << km::PrintableText(c.name);
    }
}

// The target refuses what SafeEntryPath should have refused, whoever calls
// it: a component that is no plain name never reaches mkdirat or openat.
TEST(ExtractTarget, RefusesComponentsThatAreNoPlainName) {
    const kmtest::TempDir sandbox;
    std::filesystem::create_directory(sandbox.Path() / "target");
    const km::TDir target = km::TDir::Open(sandbox / "target");
    ASSERT_TRUE(target.Valid());
    // Open takes the target folder's descriptor and returns 0 on success.
    km::TExtractTarget extract;
    ASSERT_EQ(extract.Open(target.Fd()), 0);
    for (const std::string& path :
         {std::string("a/..\0/..\0/escaped"sv), std::string("a/b\0c"sv), std::string("..\0"sv),
          std::string("a/../b"), std::string("a/\x01")}) {
        // errno is cleared first, so the check sees the value this call set.
        errno = 0;
        EXPECT_EQ(extract.Folder(path), -1) << km::PrintableText(path);
        EXPECT_EQ(errno, EINVAL) << km::PrintableText(path);
    }
    // A real folder descriptor, to test CreateFile's own name check.
    const int folder = extract.Folder("a");
    ASSERT_GE(folder, 0);
    for (const std::string& name :
         {std::string("..\0"sv), std::string("x\0/../../y"sv), std::string(".."), std::string(""),
          std::string("b/c"), std::string("tab\there")}) {
        errno = 0;
        EXPECT_EQ(km::TExtractTarget::CreateFile(folder, name, 0644), -1)
            << km::PrintableText(name);
        EXPECT_EQ(errno, EINVAL) << km::PrintableText(name);
    }
    struct stat st {};
    // Neither escape path may exist beside the target folder afterwards.
    EXPECT_NE(::stat((sandbox / "escaped").c_str(), &st), 0);
    EXPECT_NE(::stat((sandbox / "y").c_str(), &st), 0);
    // A plain name still gives a valid descriptor, so the refusals above are not a blanket
    // failure.
    const km::TUniqueFd plain(km::TExtractTarget::CreateFile(folder, "plain.txt", 0644));
    EXPECT_TRUE(plain.Valid());
}

}  // namespace
