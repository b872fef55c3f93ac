#pragma once

// What a fuzz target does when the code under test broke a rule it must keep
// whatever the bytes: say which rule, and abort, so that libFuzzer keeps the
// input and the replay test fails on it.

#include <string>

namespace kmfuzz {

[[noreturn]] void FuzzFault(const std::string& what);

// FuzzFault(what) unless held.
inline void FuzzCheck(bool held, const std::string& what) {
    if (!held) {
        FuzzFault(what);
    }
}

}  // namespace kmfuzz
