#pragma once

// The layout of an old and a new x86-64 ELF program (see ProgramLayout.h),
// read from their headers by the publisher. Anything else (another
// architecture, a file that is no program, headers that do not fit the
// file) gives an empty layout, and the patch predicts nothing.

#include <string_view>

#include "common/delta/ProgramLayout.h"

namespace km {

TProgramLayout ReadElfLayout(std::string_view oldFile, std::string_view newFile);

}  // namespace km
