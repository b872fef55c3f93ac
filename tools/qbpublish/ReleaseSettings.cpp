/*
 * Reads, checks and writes the settings file of KEY = VALUE lines, and turns its health-check text
 * into the product's check spec. LoadReleaseSettings and SaveReleaseSettings mirror each other for
 * every value that is not empty: Save writes each per-type value as "<setting>.<type>" and then
 * the global keys, in a form Load splits back at the first "=" and the first ".".
 * ParseHealthTimeout serves Load, and HealthCheckOf reads what either of them left in
 * TReleaseSettings.
 */
#include "ReleaseSettings.h"

#include <fstream>

#include "PublishError.h"
#include "TypeSetting.h"
#include "common/base/NumberText.h"
#include "common/base/TextUtil.h"
#include "common/files/Dir.h"
#include "common/files/DirTree.h"
#include "common/files/StagedFile.h"

namespace qbpublish {

int ParseHealthTimeout(const std::string& text) {
    if (text.empty()) {
        return 0;
    }
    // Text longer than three characters is -1 without being parsed; otherwise anything that gives
    // no number from 1 to kMaxCheckSeconds becomes -1 through value_or.
    return text.size() > 3 ? -1
                           : km::ParseDigitsIn<int>(text, 1, qb::kMaxCheckSeconds).value_or(-1);
}

qb::TCheckSpec HealthCheckOf(const TReleaseSettings& settings) {
    qb::TCheckSpec check;
    const std::string text = km::Trim(settings.HealthCheck);
    if (text.empty()) {
        return check;
    }
    // The program ends at the first blank or tab and the trimmed rest is its parameters:
    // "bin/quorbel --self-test" gives program "bin/quorbel" and params "--self-test". Because text
    // is trimmed and not empty, program always has a first character for front() below.
    const size_t blank = text.find_first_of(" \t");
    check.Program = text.substr(0, blank);
    check.Params = blank == std::string::npos ? std::string() : km::Trim(text.substr(blank));
    const std::string& program = check.Program;
    // Refuses an absolute path and a ".." segment anywhere, whether the whole name, leading,
    // inside or trailing; a name that only contains dots, such as "a..b", passes.
    if (program.front() == '/' || program == ".." || program.starts_with("../") ||
        program.find("/../") != std::string::npos || program.ends_with("/..")) {
        throw EPublishError(
            "--health-check names a program inside the installation folder, "
            "relative to it, not \"" +
            program + "\"");
    }
    // A timeout of 0 leaves TimeoutSeconds at the spec's own default.
    if (settings.HealthTimeout > 0) {
        check.TimeoutSeconds = settings.HealthTimeout;
    }
    return check;
}

TReleaseSettings LoadReleaseSettings(const std::string& file) {
    TReleaseSettings settings;
    std::ifstream in(file);
    // A file that cannot be opened, a missing one included, yields default settings rather than an
    // error.
    if (!in) {
        return settings;
    }
    // Blank and comment lines are counted too, so error messages give the file's own line numbers.
    int number = 0;
    for (std::string line; std::getline(in, line);) {
        ++number;
        const std::string text = km::Trim(line);
        if (text.empty() || text.front() == '#') {
            continue;
        }
        // The split is at the first "=", so a value may hold more: "delta-base =
        // 20261201=/srv/releases/20261201" keeps "20261201=/srv/releases/20261201" whole.
        const size_t eq = text.find('=');
        if (eq == std::string::npos) {
            throw EPublishError(file + ":" + std::to_string(number) + ": not KEY = VALUE");
        }
        const std::string key = km::Trim(text.substr(0, eq));
        const std::string value = km::Trim(text.substr(eq + 1));
        const size_t dot = key.find('.');
        const std::string kind = key.substr(0, dot);
        const std::string type = dot == std::string::npos ? std::string() : key.substr(dot + 1);
        // A key is per-type only when it has a dot and the part before it names a type setting:
        // "torun.install" lands under that setting's Name, then "install". A dotted key with any
        // other prefix ends at the unknown-setting error. The type part is not checked here. A
        // repeated per-type or single key keeps its last value; mirror, sign-key and delta-base
        // append.
        const TTypeSetting* perType = type.empty() ? nullptr : FindTypeSetting(kind);
        if (perType != nullptr) {
            settings.PerType[perType->Name][type] = value;
        } else if (key == "base-url") {
            settings.BaseUrl = value;
        } else if (key == "mirror") {
            settings.Mirrors.push_back(value);
        } else if (key == "marker") {
            // Only the exact value "yes" turns the marker on.
            settings.Marker = value == "yes";
        } else if (key == "sign-key") {
            settings.SignKeys.push_back(value);
        } else if (key == "delta-base") {
            settings.DeltaBases.push_back(value);
        } else if (key == "health-check") {
            settings.HealthCheck = value;
        } else if (key == "health-timeout") {
            settings.HealthTimeout = ParseHealthTimeout(value);
            if (settings.HealthTimeout < 0) {
                throw EPublishError(file + ":" + std::to_string(number) +
                                    ": health-timeout is 1 to " +
                                    std::to_string(qb::kMaxCheckSeconds) + " seconds");
            }
        } else {
            throw EPublishError(file + ":" + std::to_string(number) + ": unknown setting \"" + key +
                                "\"");
        }
    }
    return settings;
}

void SaveReleaseSettings(const std::string& file, const TReleaseSettings& settings) {
    std::string text = "# qbpublish release settings (see qbpublish --help)\n";
    for (const TTypeSetting& setting : kTypeSettings) {
        const auto values = settings.PerType.find(setting.Name);
        if (values == settings.PerType.end()) {
            continue;
        }
        for (const auto& [type, value] : values->second) {
            // Empty values are skipped, which is how an empty value drops a setting from the file.
            if (!value.empty()) {
                text += std::string(setting.Name) + "." + type + " = " + value + "\n";
            }
        }
    }
    if (!settings.BaseUrl.empty()) {
        text += "base-url = " + settings.BaseUrl + "\n";
    }
    for (const std::string& mirror : settings.Mirrors) {
        text += "mirror = " + mirror + "\n";
    }
    // The marker is always written, unlike the other single settings, which are left out when
    // empty or zero.
    text += std::string("marker = ") + (settings.Marker ? "yes" : "no") + "\n";
    for (const std::string& key : settings.SignKeys) {
        text += "sign-key = " + key + "\n";
    }
    for (const std::string& base : settings.DeltaBases) {
        text += "delta-base = " + base + "\n";
    }
    if (!settings.HealthCheck.empty()) {
        text += "health-check = " + settings.HealthCheck + "\n";
    }
    if (settings.HealthTimeout > 0) {
        text += "health-timeout = " + std::to_string(settings.HealthTimeout) + "\n";
    }
    const km::TPathSplit path = km::SplitPath(file);
    const km::TDir folder = km::TDir::Open(path.Parent);
    // The text goes through a staged file in the parent folder with mode 0600, replacing the old
    // file in one step; an unopenable folder and a failed write both raise.
    if (!folder.Valid() || km::WriteStagedFile(folder.Fd(), path.Name, text, 0600) != 0) {
        throw EPublishError("Cannot write the release settings " + file);
    }
}

}  // namespace qbpublish
