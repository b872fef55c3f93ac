#include "support/FuzzCheck.h"

#include <cstdio>
#include <cstdlib>

namespace kmfuzz {

void FuzzFault(const std::string& what) {
    std::fprintf(stderr, "FUZZ FAULT: %s\n", what.c_str());
    std::fflush(stderr);
    std::abort();
}

}  // namespace kmfuzz
