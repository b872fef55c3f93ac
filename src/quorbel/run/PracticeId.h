#pragma once

// The practice's id: 128 random bits, made once by the first run that needs
// it and kept in the practice's status folder in the shared data folder (the
// machine's settings where there is none), so that every workstation of the
// practice takes a release in the same wave.

#include <optional>
#include <string>

#include "quorbel/model/RunContext.h"

namespace qb {

// The id (32 hexadecimal digits), made and kept when there is none.
std::string PracticeId(const TRunContext& context);

// The id where one is kept already; nothing is made.
std::optional<std::string> KeptPracticeId(const TRunContext& context);

}  // namespace qb
