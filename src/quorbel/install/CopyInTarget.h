#pragma once

// Which folders a copy into the product may write, as its caller decides.

#include <functional>
#include <string>

namespace qb {

// Whether a journal's target (without trailing "/") may be written.
using TCopyInTargetFilter = std::function<bool(const std::string& targetDir)>;

}  // namespace qb
