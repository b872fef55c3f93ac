#pragma once

// The product's own check after an update: the program the descriptor names
// (TCheckSpec), started from the held installation folder (its name looked
// up in its held folder, never a path rebuilt from a string, no shell), in a
// session of its own with a clean environment and no way to gain
// privileges, its output read into the debug log, ended at its time limit
// with its whole process group. Exit 0 is healthy.
//
// How it starts, which a self-test may rely on: its working folder is the
// folder that holds it; $0 (argv[0]) is /dev/fd/3/<file name>, descriptor 3
// being that folder, so `dirname "$0"` is its folder; the environment is
// PATH=/usr/local/bin:/usr/bin:/bin, LANG=C.UTF-8 and QB_INSTALL_DIR, the
// installation folder's path without a trailing "/".
//
// Root never runs a program another account could have changed (the program
// or a folder on its way) as root: it runs it as the installation folder's
// owner when that is an account other than root, else as checkUser, with
// that account's groups.

#include <string>

#include "common/files/Dir.h"
#include "quorbel/descriptor/ConfigInfoXml.h"
#include "quorbel/model/UpdateReport.h"

namespace qb {

// The environment variable that names the installation folder to the check.
inline constexpr const char* kInstallDirVariable = "QB_INSTALL_DIR";

// Runs the check of spec in install. Ran is false (and Passed true) only
// where it had to run as another account and the account chosen is root
// (Problem says so). Otherwise Passed says whether it exited with 0 in
// time; Problem says why not (the exit status, the time, or why it did not
// start, with the last lines of its output; a checkUser with no account is
// one that did not start).
TSelfCheck RunSelfCheck(const km::TDir& install, const TCheckSpec& spec,
                        const std::string& checkUser);

}  // namespace qb
