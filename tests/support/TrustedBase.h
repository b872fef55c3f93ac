#pragma once

// A folder for files that only root and the running account may have put
// where they are (a credentials file): the shared temporary folder is
// sticky and never counts for them.

#include <filesystem>
#include <string>

namespace kmtest {

// The folder of the running test program in the build tree, when every
// folder on its path is root's or the running account's and writable by
// nobody else; empty, with why set, when the build tree lies where another
// account decides (then the test that needs it is skipped).
std::filesystem::path TrustedBase(std::string& why);

}  // namespace kmtest
