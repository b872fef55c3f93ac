#pragma once

// The installed release the delta target rebuilds from: fixed files, so
// that the seeds' manifests can name their digests and patch them.

#include <map>
#include <string>

namespace kmfuzz {

// The type whose delta is rebuilt.
inline constexpr const char* kDeltaType = "patch";

// Path below the type's folder -> content.
inline const std::map<std::string, std::string>& InstalledRelease() {
    static const std::map<std::string, std::string> files = {
        {"lib/libquorbel.so",
         "\x7f"
         "ELF the installed program, version one, with its code\n"},
        {"readme.txt", "Quorbel 1.0\nthe installed release\n"},
    };
    return files;
}

}  // namespace kmfuzz
