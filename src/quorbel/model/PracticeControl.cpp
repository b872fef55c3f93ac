#include "quorbel/model/PracticeControl.h"

#include "common/base/TextUtil.h"
#include "quorbel/model/UpdateTypes.h"
#include "quorbel/model/UpdateWorld.h"

namespace qb {

std::set<std::string> ParseHeldTypes(const std::string& text) {
    std::set<std::string> types;
    size_t start = 0;
    while (start <= text.size()) {
        const size_t end = text.find(',', start);
        const std::string name = km::Trim(text.substr(start, end - start));
        if (FindUpdateType(name) != nullptr) {
            types.insert(name);
        }
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
    return types;
}

std::string HeldTypesText(const std::set<std::string>& types) {
    std::string text;
    for (const TUpdateType& type : kUpdateTypes) {
        if (types.contains(type.Name)) {
            text += (text.empty() ? "" : ",") + std::string(type.Name);
        }
    }
    return text;
}

bool IsHeld(ISettingsStore& settings, const std::string& type) {
    return ParseHeldTypes(settings.ReadMachine(kHoldTypesValue)).contains(type);
}

}  // namespace qb
