#pragma once

// The settings a vendor gives each update type: --NAME TYPE=VALUE on the
// command line, NAME.TYPE = VALUE in the release settings, and, where the
// descriptor carries it, the element of the type's entry it fills. The
// command line, the release settings and the publisher read this table; a
// new one is a row here, its field in TTypeOptions and its line in --help
// and the manual.

#include <string>
#include <string_view>

#include "quorbel/descriptor/DescriptorEntry.h"

namespace qbpublish {

// What the settings give one type's release.
// Each field is initialized, so that a caller names only those it gives.
struct TTypeOptions {
    std::string Password{};   // traditional ZIP encryption when not empty
    std::string ToRun{};      // follow-up program, relative to the package's target
    std::string RunParams{};  // its parameters
};

struct TTypeSetting {
    const char* Name;
    std::string TTypeOptions::*Option;
    // nullptr for one the descriptor never shows (a password).
    std::string qb::TConfigInfoXmlData::*Element;
};

// In the order the release settings are written.
inline constexpr TTypeSetting kTypeSettings[] = {
    {"torun", &TTypeOptions::ToRun, &qb::TConfigInfoXmlData::ToRun},
    {"runparams", &TTypeOptions::RunParams, &qb::TConfigInfoXmlData::RunParams},
    {"password", &TTypeOptions::Password, nullptr},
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
