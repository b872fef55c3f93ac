/*
 * Runs qbpublish through the shell with every argument single-quoted, sends its stdout and stderr
 * to files in scratch, then reads both back with the exit code; each call overwrites those two
 * files.
 */
#include "QbPublishRunner.h"

#include <sys/wait.h>

#include <cstdlib>

#include "support/Sandbox.h"

namespace qbtest {
namespace {

std::string Quote(const std::string& arg) {
    std::string quoted = "'";
    for (const char c : arg) {
        // Each quote becomes '\'' (close, escaped quote, reopen), so it's turns into 'it'\''s'.
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return quoted + "'";
}

}  // namespace

TPublishExit RunQbPublish(const std::vector<std::string>& args,
                          const std::filesystem::path& scratch) {
    std::string command = QBPUBLISH_PATH;
    for (const std::string& arg : args) {
        command += " " + Quote(arg);
    }
    command += " >" + (scratch / "stdout").string() + " 2>" + (scratch / "stderr").string();
    const int status = std::system(command.c_str());
    // A child that did not exit normally, such as one killed by a signal, reports -1.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, kmtest::ReadTextFile(scratch / "stdout"),
            kmtest::ReadTextFile(scratch / "stderr")};
}

}  // namespace qbtest
