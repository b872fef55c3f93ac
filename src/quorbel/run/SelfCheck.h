#pragma once

// The product's own check after an update: the program the descriptor names
// (TCheckSpec), started from the held installation folder (the file opened
// there, never a path rebuilt from a string, no shell), in a session of its
// own with a clean environment, its output read into the debug log, ended
// at its time limit with its whole process group. Exit 0 is healthy.

#include <functional>

#include "common/files/Dir.h"
#include "quorbel/descriptor/ConfigInfoXml.h"
#include "quorbel/model/UpdateReport.h"

namespace qb {

// Runs the check of spec in install. Ran is false (and Passed true) where
// root may not run it: another account could have written the program or a
// folder on its way (Problem says so). Otherwise Passed says whether it
// exited with 0 in time; Problem says why not (the exit status, the time, or
// why it did not start, with the last lines of its output).
TSelfCheck RunSelfCheck(const km::TDir& install, const TCheckSpec& spec);

}  // namespace qb
