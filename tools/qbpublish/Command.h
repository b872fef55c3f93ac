#pragma once

// The qbpublish command: publishing a release, verifying a published
// folder, and making and showing signing keys.

#include <string>
#include <vector>

namespace qbpublish {

// Runs the command line args (after the program's name); the exit code.
int RunCommand(const std::vector<std::string>& args);

}  // namespace qbpublish
