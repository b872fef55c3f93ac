#pragma once

// A folder a person names (on a command line, in the environment), held
// only where no other account could have chosen or could change it.

#include <string>

#include "common/files/Dir.h"

namespace km {

// Holds the folder path when it lies where ResolveTrustedPath would accept
// it: walked once from "/" by km::WalkPath, each component checked on its
// own handle (root's or the effective user's, writable by nobody else but a
// sticky parent; a link of theirs followed), the missing ones made with
// mode 0755 when create is true and checked in turn. Invalid, with why set,
// otherwise.
TDir OpenTrustedFolder(const std::string& path, bool create, std::string& why);

}  // namespace km
