#pragma once

// The one rule for names that come from outside (a package, a delta's
// manifest, a descriptor, media, a shared folder) before they reach a system
// call. A NUL byte would end the name the kernel reads early, so that
// "..\0" passes every check made on the whole text and arrives as "..";
// other control bytes have no place in the product's file names and only
// hide what a name says in texts and logs. Neither ever gets through.

#include <string_view>

namespace km {

// Whether text holds a NUL: the kernel would read a shorter name than the
// text says. Folders held by handle (TDir) refuse such a name whatever its
// source, so that no check made on the whole text can be passed by a cut.
bool HasNulByte(std::string_view text);

// Whether text holds a NUL or another control byte (0x01 to 0x1F, 0x7F).
bool HasControlByte(std::string_view text);

// Whether name is one plain component of a path: not empty, not "." or
// "..", without "/" and without a control byte.
bool IsSafeName(std::string_view name);

// Whether path is a relative path of plain components (IsSafeName each)
// separated by single "/": no leading, trailing or doubled "/".
bool IsSafeRelativePath(std::string_view path);

}  // namespace km
