/*
 * Builds the names under which the updater's per-project and per-type records are kept, and reads
 * a declared setting from the store that its scope selects. The per-type names all share one
 * suffix from ProjectAndType, so a stem plus project and type names exactly one value. The
 * per-project names take the project as given.
 */
#include "quorbel/model/SettingsNames.h"

#include "quorbel/model/Product.h"
#include "quorbel/model/UpdateWorld.h"

namespace qb {
namespace {

// What follows a value's stem: [. project] . type
std::string ProjectAndType(const std::string& project, const std::string& type) {
    // Example: with project kDefaultProjectName and type "patch" the suffix is ".patch", and with
    // project "lab" it is ".lab.patch", so the default project's names carry no project part.
    return project == kDefaultProjectName ? "." + type : "." + project + "." + type;
}

}  // namespace

std::string ReadValue(ISettingsStore& settings, const TSettingValue& value) {
    // Each scope maps to exactly one store call, so a value is read only where its declaration
    // says.
    switch (value.Scope) {
        case TValueScope::Machine:
            return settings.ReadMachine(value.Name);
        case TValueScope::UserThenMachine:
            return settings.ReadProduct(value.Name);
        case TValueScope::SettingsRoot:
            return settings.Read(value.Name, "");
    }
    // Reached only for a scope value outside the enum's three, and it yields an empty string.
    return {};
}

std::string LastConfigUpdateRegKey(const std::string& project, const std::string& type) {
    return "lastconfigupdate" + ProjectAndType(project, type);
}

std::string InstalledDigestsRegKey(const std::string& project, const std::string& type) {
    return "installeddigests" + ProjectAndType(project, type);
}

std::string ArchiveDigestRegKey(const std::string& project, const std::string& type) {
    return "archivedigest" + ProjectAndType(project, type);
}

std::string RolledBackReleaseRegKey(const std::string& project, const std::string& type) {
    return "rolledback" + ProjectAndType(project, type);
}

std::string RolledBackAtRegKey(const std::string& project, const std::string& type) {
    return "rolledbackat" + ProjectAndType(project, type);
}

std::string FirstSeenRegKey(const std::string& project, const std::string& type) {
    return "firstseen" + ProjectAndType(project, type);
}

std::string KeptReleaseRegKey(const std::string& project, const std::string& type) {
    return "keptrelease" + ProjectAndType(project, type);
}

// Unlike the per-type names, this name and the per-project names below always append the project,
// even for the default project.
std::string PendingCheckRegKey(const std::string& project) {
    return "pendingcheck." + project;
}

std::string LastDescriptorRegKey(const std::string& project) {
    return "lastdescriptor." + project;
}

std::string SupersededDescriptorRegKey(const std::string& project) {
    return "supersededdescriptor." + project;
}

std::string KeyListRegKey(const std::string& project) {
    return "keylist." + project;
}

}  // namespace qb
