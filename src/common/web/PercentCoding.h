#pragma once

// Percent-encoding of URL path segments and query values, and its reverse,
// by libcurl's own escaping (RFC 3986: everything but letters, digits and
// "-", ".", "_", "~" is encoded).

#include <optional>
#include <string>

namespace km {

// text with every byte but the unreserved ones as %XX: safe as one path
// segment or one query value. Throws EHttpError when libcurl cannot.
std::string PercentEncoded(const std::string& text);

// The bytes that text's %XX escapes stand for; nothing when the result
// would hold a NUL byte (never a name) or libcurl cannot decode it.
std::optional<std::string> PercentDecoded(const std::string& text);

}  // namespace km
