#pragma once

// Files that behave like x86 programs under a rebuild, for the delta tests:
// instructions of a few bytes among calls with 32-bit displacements, and
// the same code with bytes inserted, every call across them moved as a
// linker moves it.

#include <cstddef>
#include <string>

namespace kmtest {

std::string ProgramLike(size_t instructions, unsigned seed);

// code with inserted put at `at`, the displacements of the calls across it
// corrected.
std::string Rebuilt(const std::string& code, size_t at, const std::string& inserted);

}  // namespace kmtest
