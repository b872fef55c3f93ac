#include "quorbel/model/PracticeControl.h"

#include "common/base/KmDebug.h"
#include "common/base/TextUtil.h"
#include "quorbel/model/UpdateTypes.h"
#include "quorbel/model/UpdateWorld.h"

namespace qb {

std::set<std::string> ParseHeldTypes(const std::string& text) {
    std::set<std::string> types;
    for (const std::string& part : km::SplitText(text, ',')) {
        const std::string name = km::Trim(part);
        if (FindUpdateType(name) != nullptr) {
            types.insert(name);
        }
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

std::string UpdateChannel(ISettingsStore& settings) {
    const std::string channel = km::Trim(settings.ReadMachine(kUpdateChannelValue));
    if (channel.empty()) {
        return channel;
    }
    const bool valid =
        channel.size() <= 32 && channel.front() != '-' &&
        channel.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-") == std::string::npos;
    if (!valid) {
        km::DebugWarning("the channel \"" + km::PrintableText(channel) +
                             "\" is not 1 to 32 small letters, digits or \"-\"; not used",
                         "PracticeControl");
        return {};
    }
    return channel;
}

std::string ChannelDescriptorName(const std::string& channel) {
    return "configinfo." + channel + ".xml";
}

bool IsHeld(ISettingsStore& settings, const std::string& type) {
    return ParseHeldTypes(settings.ReadMachine(kHoldTypesValue)).contains(type);
}

}  // namespace qb
