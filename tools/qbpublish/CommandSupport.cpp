/*
 * Shared failure reporting and bounded number reading for every qbpublish command.
 */
#include "CommandSupport.h"

#include <cstdio>

#include "common/base/NumberText.h"

namespace qbpublish {

int Fail(const std::string& message) {
    std::fprintf(stderr, "qbpublish: %s\n", message.c_str());
    return 1;
}

std::optional<int> PositiveNumber(const std::string& text) {
    // Text over four characters, such as "00005", is refused before parsing.
    return text.size() > 4 ? std::nullopt : km::ParseDigitsIn<int>(text, 1, 9999);
}

}  // namespace qbpublish
