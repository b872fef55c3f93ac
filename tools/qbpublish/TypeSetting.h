#pragma once

// The settings a vendor gives each update type: --NAME TYPE=VALUE on the
// command line, NAME.TYPE = VALUE in the release settings, and, where the
// descriptor carries it, the element of the type's entry it fills. The
// command line, the release settings and the publisher read this table; a
// new one is a row here and its line in --help and the manual.

#include <map>
#include <string>
#include <string_view>

#include "Publisher.h"
#include "ReleaseSettings.h"
#include "quorbel/descriptor/DescriptorEntry.h"

namespace qbpublish {

struct TTypeSetting {
    const char* Name;
    std::map<std::string, std::string> TReleaseSettings::*Kept;
    std::string TTypeOptions::*Option;
    // nullptr for one the descriptor never shows (a password).
    std::string qb::TConfigInfoXmlData::*Element;
};

// In the order the release settings are written.
inline constexpr TTypeSetting kTypeSettings[] = {
    {"torun", &TReleaseSettings::ToRun, &TTypeOptions::ToRun, &qb::TConfigInfoXmlData::ToRun},
    {"runparams", &TReleaseSettings::RunParams, &TTypeOptions::RunParams,
     &qb::TConfigInfoXmlData::RunParams},
    {"password", &TReleaseSettings::Password, &TTypeOptions::Password, nullptr},
};

// The row named name, nullptr where none is.
inline const TTypeSetting* FindTypeSetting(std::string_view name) {
    for (const TTypeSetting& setting : kTypeSettings) {
        if (name == setting.Name) {
            return &setting;
        }
    }
    return nullptr;
}

}  // namespace qbpublish
