/*
 * Checks how a command line string is split into arguments and how programs are started from a
 * path or from a held folder. The tests write small shell scripts that record their working
 * directory and arguments in files next to themselves, start them through ExecuteFile or
 * ExecuteFileIn, and compare the records. The returned 7 against 0 shows that the third argument
 * decides whether the exit code is awaited. The fourth decides whether a failure throws instead of
 * returning -1.
 */
#include "common/files/ExecuteFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "common/base/JclWin32Error.h"
#include "common/base/KmException.h"
#include "common/files/Dir.h"
#include "support/FileTree.h"
#include "support/Sandbox.h"

namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

struct SplitCase {
    const char* parameters;
    Args expected;
};

TEST(SplitCommandLine, WindowsRuleWithoutExpansion) {
    // Backslashes count only before a double quote: 2n of them give n and the quote then opens or
    // closes, while 2n+1 give n and a literal quote. So the four backslashes of a\\\\"b c" become
    // two, the quote opens, and the result is a\\b c. Shell characters and single quotes stay
    // plain text, and an unterminated quote runs to the end.
    const SplitCase cases[] = {
        {"", {}},
        {"  a  b\t c ", {"a", "b", "c"}},
        {R"("two words" x)", {"two words", "x"}},
        {R"(say\"hi\")", {R"(say"hi")"}},
        {R"("" x)", {"", "x"}},
        {R"(a"b c"d)", {"ab cd"}},
        {R"(C:\dir\file a\\b)", {R"(C:\dir\file)", R"(a\\b)"}},
        {R"(a\\\\"b c")", {R"(a\\b c)"}},
        {R"(a\\\"b)", {R"(a\"b)"}},
        {R"($HOME;ls|cat *&>x `id`)", {"$HOME;ls|cat", "*&>x", "`id`"}},
        {"'single quoted'", {"'single", "quoted'"}},
        {R"("unterminated x)", {"unterminated x"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(km::SplitCommandLine(c.parameters), c.expected) << c.parameters;
    }
}

// A program that records its working directory and arguments next to itself
// and exits with 7.
fs::path WriteRecorder(const kmtest::TempDir& dir, const std::string& name) {
    // The folder name holds a space, so a path split at blanks would miss the program.
    const fs::path program = dir.Path() / "bin dir" / name;
    // The arguments go to a temporary name and are then moved, so the .args file only appears
    // complete and a poller never reads half a list.
    kmtest::WriteTextFile(program,
                          "#!/bin/sh\n"
                          "pwd > \"$0.cwd\"\n"
                          "printf '%s\\0' \"$@\" > \"$0.args.tmp\"\n"
                          "/bin/mv \"$0.args.tmp\" \"$0.args\"\n"
                          "exit 7\n");
    fs::permissions(program, fs::perms::owner_all);
    return program;
}

Args ReadArgs(const fs::path& file) {
    const std::string text = kmtest::ReadTextFile(file);
    Args args;
    size_t start = 0;
    // printf ends each argument with a NUL, so an empty last argument still yields an empty
    // element.
    for (size_t end; (end = text.find('\0', start)) != std::string::npos; start = end + 1) {
        args.push_back(text.substr(start, end - start));
    }
    return args;
}

// Waits for a file that a started program writes; the test fails if it never
// comes.
bool AwaitFile(const fs::path& file) {
    // Polls every 10 ms, at most 1000 times, so a program that never writes fails the test after
    // about ten seconds.
    for (int i = 0; i < 1000 && !fs::exists(file); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return fs::exists(file);
}

TEST(ExecuteFile, StartsProgramWithUnchangedArgumentsInItsFolder) {
    kmtest::TempDir dir;
    const fs::path program = WriteRecorder(dir, "record");
    const std::string params = R"($HOME "a b" ;rm -rf x |cat `*` "q\"uote" 'sq' "")";

    EXPECT_EQ(km::ExecuteFile(program.string(), params, true, true), 7);
    EXPECT_EQ(ReadArgs(program.string() + ".args"),
              (Args{"$HOME", "a b", ";rm", "-rf", "x", "|cat", "`*`", R"(q"uote)", "'sq'", ""}));
    // pwd shows the program ran in its own folder, not in the test's.
    EXPECT_EQ(kmtest::ReadTextFile(program.string() + ".cwd"),
              program.parent_path().string() + "\n");

    // The old record goes first, so AwaitFile can only succeed on the file the second run writes.
    fs::remove(program.string() + ".args");
    // Without waiting, the call returns 0 at once, possibly before the script has written
    // anything.
    EXPECT_EQ(km::ExecuteFile(program.string(), "x", false, true), 0);
    ASSERT_TRUE(AwaitFile(program.string() + ".args"));
    EXPECT_EQ(ReadArgs(program.string() + ".args"), Args{"x"});
}

TEST(ExecuteFile, RelativePathIsResolvedBeforeChangingFolder) {
    kmtest::TempDir dir;
    const fs::path program = WriteRecorder(dir, "record");
    const fs::path old = fs::current_path();
    // Resolved after moving into the program's folder, the name would point at bin dir/bin
    // dir/record. The working directory is restored straight after the call.
    fs::current_path(dir.Path());
    const int rc = km::ExecuteFile("bin dir/record", "", true, false);
    fs::current_path(old);
    EXPECT_EQ(rc, 7);
}

// From a held folder: the program opened there is the one that runs (in
// its own folder, with its arguments), a link inside the folder is
// followed, and none that leads out.
TEST(ExecuteFile, FromAHeldFolderOnlyWhatLiesInside) {
    kmtest::TempDir dir;
    const fs::path folder = dir.Path() / "package";
    // This script writes relative names, so its records land in bin dir only if it runs there.
    kmtest::WriteTextFile(
        folder / "bin dir/record",
        "#!/bin/sh\npwd > record.cwd\nprintf '%s\\0' \"$@\" > record.args\nexit 7\n");
    fs::permissions(folder / "bin dir/record", fs::perms::owner_all);
    fs::create_symlink("bin dir/record", folder / "inside");
    fs::create_symlink(dir.Path() / "outside", folder / "escape");
    kmtest::WriteTextFile(dir.Path() / "outside", "#!/bin/sh\nexit 9\n");
    fs::permissions(dir.Path() / "outside", fs::perms::owner_all);
    const km::TDir held = km::TDir::Open(folder.string());

    EXPECT_EQ(km::ExecuteFileIn(held, "bin dir/record", "a \"b c\"", true, true), 7);
    EXPECT_EQ(kmtest::ReadTextFile(folder / "bin dir/record.cwd"),
              (folder / "bin dir").string() + "\n");
    EXPECT_EQ(ReadArgs(folder / "bin dir/record.args"), (Args{"a", "b c"}));
    EXPECT_EQ(km::ExecuteFileIn(held, "inside", "", true, true), 7);
    // A link out and a .. step both leave the held folder and are refused, even though the target
    // exists and runs.
    EXPECT_THROW(km::ExecuteFileIn(held, "escape", "", true, true), km::Exception);
    EXPECT_THROW(km::ExecuteFileIn(held, "../outside", "", true, true), km::Exception);
    EXPECT_EQ(km::ExecuteFileIn(held, "missing", "", true, false), -1);
}

TEST(ExecuteFile, MissingFileOrDirectory) {
    kmtest::TempDir dir;
    // An empty name, a missing path and a folder all count as not found: -1 without throwing, or a
    // km::Exception naming the file instead of a system error.
    for (const std::string& name : {std::string(), dir / "missing", dir.Path().string()}) {
        EXPECT_EQ(km::ExecuteFile(name, "", true, false), -1) << name;
        try {
            km::ExecuteFile(name, "", false, true);
            ADD_FAILURE() << name;
        } catch (const km::EJclWin32Error&) {
            ADD_FAILURE() << "not a system error: " << name;
        } catch (const km::Exception& e) {
            EXPECT_EQ(e.Message(), "ShellExecute Error: Could not find file \"" + name + "\"");
        }
    }
}

TEST(ExecuteFile, FailedStartRaisesSystemError) {
    kmtest::TempDir dir;
    const fs::path garbage = dir.Path() / "garbage";
    // The file is executable but has no #! line and is in no format the kernel runs, so the start
    // fails with ENOEXEC.
    kmtest::WriteTextFile(garbage,
                          "\x7f"
                          "not a program");
    fs::permissions(garbage, fs::perms::owner_all);

    EXPECT_EQ(km::ExecuteFile(garbage.string(), "", false, false), -1);
    try {
        km::ExecuteFile(garbage.string(), "", false, true);
        FAIL();
    } catch (const km::EJclWin32Error& e) {
        EXPECT_EQ(e.LastError(), static_cast<uint32_t>(ENOEXEC));
        EXPECT_EQ(e.LastErrorMsg(), "Exec format error");
        // The strerror text and errno number come before the caller's text, joined by CR LF.
        EXPECT_EQ(e.Message(), "Win32 error: Exec format error (8)\r\nShellExecute Error");
    }
}

TEST(ExecuteFile, DocumentGoesToOpener) {
    kmtest::TempDir dir;
    const fs::path document = dir.Path() / "docs" / "read me.txt";
    kmtest::WriteTextFile(document, "text");

    // Without any opener on PATH the document can neither run nor be opened.
    {
        kmtest::ScopedEnv path("PATH", (dir.Path() / "empty").string());
        EXPECT_EQ(km::ExecuteFile(document.string(), "", true, false), -1);
        try {
            km::ExecuteFile(document.string(), "", true, true);
            FAIL();
        } catch (const km::EJclWin32Error& e) {
            EXPECT_EQ(e.LastError(), static_cast<uint32_t>(ENOEXEC));
        }
    }

    // A stand-in opener on PATH receives the document's full path.
    const fs::path opener = WriteRecorder(dir, "xdg-open");
    kmtest::ScopedEnv path("PATH", opener.parent_path().string());
    // The document itself is not run: the opener gets only its full path, the given parameters are
    // dropped, and it runs in the document's folder.
    EXPECT_EQ(km::ExecuteFile(document.string(), "ignored", true, true), 7);
    EXPECT_EQ(ReadArgs(opener.string() + ".args"), Args{document.string()});
    EXPECT_EQ(kmtest::ReadTextFile(opener.string() + ".cwd"),
              document.parent_path().string() + "\n");
}

TEST(EJclWin32Error, MessageAndErrno) {
    // The error number is read from errno when the exception is built, so errno must be set just
    // before.
    errno = ENOENT;
    const km::EJclWin32Error e("ShellExecute Error");
    EXPECT_EQ(e.LastError(), static_cast<uint32_t>(ENOENT));
    EXPECT_EQ(e.Message(), "Win32 error: No such file or directory (2)\r\nShellExecute Error");
    EXPECT_EQ(km::ExceptionClassName(e), "EJclWin32Error");
}

}  // namespace
