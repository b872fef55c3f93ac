#include "common/web/PercentCoding.h"

#include <memory>

#include "common/web/CurlSupport.h"

namespace km {
namespace {

struct TCurlFree {
    void operator()(char* text) const noexcept { curl_free(text); }
};
using TCurlText = std::unique_ptr<char, TCurlFree>;

}  // namespace

std::string PercentEncoded(const std::string& text) {
    EnsureCurlGlobalInit();
    // The handle is not used by libcurl's escaping (7.82 and later).
    const TCurlText escaped(curl_easy_escape(nullptr, text.data(), static_cast<int>(text.size())));
    if (!escaped) {
        throw CurlError(CURLE_OUT_OF_MEMORY, "percent-encoding");
    }
    // "." and ".." are unreserved, yet as a segment they name another path
    // (libcurl and servers remove them).
    if (text == "." || text == "..") {
        return text == "." ? "%2E" : "%2E%2E";
    }
    return escaped.get();
}

std::optional<std::string> PercentDecoded(const std::string& text) {
    if (text.find('%') == std::string::npos) {
        return text;
    }
    EnsureCurlGlobalInit();
    int length = 0;
    const TCurlText decoded(
        curl_easy_unescape(nullptr, text.data(), static_cast<int>(text.size()), &length));
    if (!decoded) {
        return std::nullopt;
    }
    std::string bytes(decoded.get(), static_cast<size_t>(length));
    if (bytes.find('\0') != std::string::npos) {
        return std::nullopt;
    }
    return bytes;
}

}  // namespace km
