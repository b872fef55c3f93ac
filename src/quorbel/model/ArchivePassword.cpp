/*
 * Gives archive passwords the byte form that the packages' ZIP encryption uses, and builds the
 * per-type password source from the build's hexadecimal list. ArchivePasswordsFromHexList parses
 * the list once, in full, into a map that the returned function shares, and afterwards the
 * function only looks types up in it. A malformed entry throws before any source exists.
 */
#include "quorbel/model/ArchivePassword.h"

#include <map>
#include <memory>
#include <optional>
#include <utility>

#include "common/base/HexText.h"
#include "common/base/KmException.h"
#include "common/base/LocaleText.h"

namespace qb {

std::string ArchiveCodePage() {
    return QB_ARCHIVE_CODEPAGE;
}

std::string ArchivePasswordBytes(const std::string& password) {
    try {
        return km::Utf8ToCodePage(password, ArchiveCodePage());
    } catch (const km::Exception& e) {
        throw km::Exception(std::string("Archive password: ") + e.what());
    }
}

TArchivePasswordSource ArchivePasswordsFromHexList(std::string_view list) {
    auto passwords = std::make_shared<std::map<std::string, std::string>>();
    while (!list.empty()) {
        // An entry ends at the next comma or at the list's end, so a trailing comma simply ends
        // the loop.
        const size_t comma = list.find(',');
        const std::string_view entry = list.substr(0, comma);
        const size_t equals = entry.find('=');
        // An odd digit or any other is no byte: never dropped, which would
        // leave a password that opens nothing.
        std::optional<std::string> password;
        if (equals != std::string_view::npos) {
            password = km::HexBytes(entry.substr(equals + 1));
        }
        if (!password) {
            throw km::EInternalError("Malformed archive password list");
        }
        (*passwords)[std::string(entry.substr(0, equals))] = std::move(*password);
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    }
    // The lambda holds the map through the shared pointer, so every copy of the source reads the
    // same map.
    return [passwords](const std::string& type) {
        const auto found = passwords->find(type);
        return found == passwords->end() ? std::string() : found->second;
    };
}

}  // namespace qb
