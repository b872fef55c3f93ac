/*
 * Checks text that names files: NUL and control bytes are found by scanning, and a name or
 * relative path passes only when each component is non-empty, not "." or "..", and free of "/" and
 * control bytes.
 */
#include "common/files/SafeName.h"

#include <algorithm>

namespace km {

bool HasNulByte(std::string_view text) {
    return text.find('\0') != std::string_view::npos;
}

bool HasControlByte(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7F;
    });
}

bool IsSafeName(std::string_view name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find('/') == std::string_view::npos && !HasControlByte(name);
}

// Each piece between "/" must pass IsSafeName, so a leading, trailing or doubled "/" fails as an
// empty piece: "a//b" fails at the second piece, "" at once.
bool IsSafeRelativePath(std::string_view path) {
    for (;;) {
        const size_t slash = path.find('/');
        if (!IsSafeName(path.substr(0, slash))) {
            return false;
        }
        if (slash == std::string_view::npos) {
            return true;
        }
        path.remove_prefix(slash + 1);
    }
}

}  // namespace km
