#pragma once

// How a package is named and recognised wherever it comes from: its file
// name from its URL and its SHA-256.

#include <string>

namespace qb {

// The name under which a package of url is stored while it downloads; ""
// when url names no plain file name (".../", "..", a control byte:
// km::IsSafeName).
std::string PackageFileName(const std::string& url);

// Whether text is a SHA-256 in lower-case hex.
bool IsSha256Hex(const std::string& text);

}  // namespace qb
