#include "support/FuzzInput.h"

namespace kmfuzz {

std::vector<std::string> SplitParts(const uint8_t* data, size_t size, size_t count) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> parts;
    size_t start = 0;
    while (parts.size() + 1 < count) {
        const size_t end = text.find(kPartSeparator, start);
        if (end == std::string_view::npos) {
            break;
        }
        parts.emplace_back(text.substr(start, end - start));
        start = end + kPartSeparator.size();
    }
    parts.emplace_back(text.substr(std::min(start, text.size())));
    parts.resize(count);
    return parts;
}

std::string JoinParts(const std::vector<std::string>& parts) {
    std::string joined;
    for (size_t i = 0; i < parts.size(); ++i) {
        joined += (i == 0 ? "" : std::string(kPartSeparator)) + parts[i];
    }
    return joined;
}

}  // namespace kmfuzz
