#include "CommandSupport.h"

#include <cstdio>

namespace qbpublish {

int Fail(const std::string& message) {
    std::fprintf(stderr, "qbpublish: %s\n", message.c_str());
    return 1;
}

std::optional<int> PositiveNumber(const std::string& text) {
    if (text.empty() || text.size() > 4 ||
        text.find_first_not_of("0123456789") != std::string::npos || std::stoi(text) < 1) {
        return std::nullopt;
    }
    return std::stoi(text);
}

}  // namespace qbpublish
