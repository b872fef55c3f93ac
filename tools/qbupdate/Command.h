#pragma once

// The qbupdate command: an update run, a check, the status of the last run,
// offline media, the version; see --help for the exit codes.

#include <string>
#include <vector>

namespace qbupdate {

// Runs the command line args (after the program's name) on the calling
// thread; the exit code.
int RunCommand(const std::vector<std::string>& args);

}  // namespace qbupdate
