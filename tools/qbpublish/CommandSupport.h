#pragma once

// What every qbpublish command shares: how it fails, and its numbers.

#include <optional>
#include <string>

namespace qbpublish {

// Says message on standard error as qbpublish's; the exit code 1.
int Fail(const std::string& message);

// A number from 1 to 9999 that text holds, or nothing.
std::optional<int> PositiveNumber(const std::string& text);

}  // namespace qbpublish
