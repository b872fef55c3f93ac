#pragma once

// What an unpacked or rebuilt tree may hold, whatever the package said:
// folders and plain files only (no link, no device, no pipe), none with a
// set-uid, set-gid or sticky bit, none that group or others may write, none
// whose name holds a control byte.

#include <string>

namespace kmfuzz {

// Aborts, naming the first entry below folder that breaks the rule.
void CheckTreeIsPlain(const std::string& folder);

}  // namespace kmfuzz
