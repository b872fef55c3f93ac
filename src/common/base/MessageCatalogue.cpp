/*
 * Finds the folder that holds the program's gettext catalogue and binds the text domain to it,
 * after settling the messages locale. MessageCatalogueCandidates lists folders in a fixed order,
 * and MessageCatalogueDir takes the first one where some language subfolder holds the domain's .mo
 * file. InitMessageCatalogue falls back to C.UTF-8 plus a LANGUAGE list when the environment's
 * locale cannot be set. MessagesLanguage reads the outcome back, and InitTerminalMessageCatalogue
 * uses it to force English unless that language starts with "de".
 */
#include "common/base/MessageCatalogue.h"

#include <libintl.h>

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "common/base/Translate.h"

namespace km {
namespace {

namespace fs = std::filesystem;

bool IsInside(const fs::path& file, const fs::path& folder) {
    // The test is purely lexical: a relative path that is empty or begins with ".." means file
    // lies outside folder, and no links are resolved here.
    const auto rel = file.lexically_relative(folder);
    return !rel.empty() && *rel.begin() != "..";
}

// Whether folder holds the program's catalogue for at least one language.
bool HoldsCatalogue(const fs::path& folder) {
    std::error_code ec;
    // Any error ends the scan quietly, so a missing or unreadable folder counts as holding no
    // catalogue.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path mo = it->path() / "LC_MESSAGES" / (std::string(kTextDomain) + ".mo");
        if (fs::is_regular_file(mo, ec)) {
            return true;
        }
    }
    return false;
}

}  // namespace

std::vector<std::string> MessageCatalogueCandidates() {
    const fs::path buildDir = KM_LOCALEDIR_BUILD;
    std::vector<std::string> candidates;
    std::error_code ec;
    // When the running executable cannot be resolved, exe stays empty and only the install prefix
    // is offered.
    const fs::path exe = fs::canonical("/proc/self/exe", ec);
    if (!exe.empty()) {
        candidates.push_back((exe.parent_path().parent_path() / "share" / "locale").string());
        const fs::path buildRoot = fs::weakly_canonical(buildDir.parent_path(), ec);
        if (!buildRoot.empty() && IsInside(exe, buildRoot)) {
            candidates.push_back(buildDir.string());
        }
    }
    candidates.push_back(KM_LOCALEDIR_INSTALL);
    return candidates;
}

std::string MessageCatalogueDir() {
    for (const std::string& candidate : MessageCatalogueCandidates()) {
        if (HoldsCatalogue(candidate)) {
            return candidate;
        }
    }
    return KM_LOCALEDIR_INSTALL;
}

namespace {

bool IsCLocale(const char* name) {
    return name == nullptr || *name == 0 || std::strcmp(name, "C") == 0 ||
           std::strcmp(name, "POSIX") == 0;
}

// The messages language the environment asks for ("en_US" of
// "en_US.UTF-8"), as setlocale would read it; "" for none or C.
std::string EnvironmentLanguage() {
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != 0) {
            if (IsCLocale(value) || std::strncmp(value, "C.", 2) == 0) {
                return {};
            }
            std::string language = value;
            return language.substr(0, language.find_first_of(".@"));
        }
    }
    return {};
}

}  // namespace

void InitMessageCatalogue() {
    // Both must read as C: the locale already set, and the result of applying the environment's;
    // an empty or failed setlocale result counts as C, and the second call is skipped when the
    // first is not C.
    if (IsCLocale(std::setlocale(LC_MESSAGES, nullptr)) &&
        IsCLocale(std::setlocale(LC_MESSAGES, ""))) {
        // The locale the environment names is not generated here (or none is
        // named): its language still chooses the catalogue.
        const std::string language = EnvironmentLanguage();
        std::setlocale(LC_MESSAGES, "C.UTF-8");
        if (!language.empty() && std::getenv("LANGUAGE") == nullptr) {
            // For "en_US" the base is "en" and LANGUAGE becomes "en_US:en"; a bare "de" gives just
            // "de".
            const std::string base = language.substr(0, language.find('_'));
            ::setenv("LANGUAGE", (language + (base != language ? ":" + base : "")).c_str(), 1);
        }
    }
    BindMessageCatalogue(MessageCatalogueDir());
    textdomain(kTextDomain);
}

std::string MessagesLanguage() {
    const char* locale = std::setlocale(LC_MESSAGES, nullptr);
    if (IsCLocale(locale)) {
        return {};
    }
    const char* list = std::getenv("LANGUAGE");
    if (list != nullptr && *list != 0) {
        const std::string languages = list;
        return languages.substr(0, languages.find(':'));
    }
    const std::string name = locale;
    // A locale such as "C.UTF-8", as InitMessageCatalogue sets it, names no language.
    if (name.rfind("C.", 0) == 0) {
        return {};
    }
    return name.substr(0, name.find_first_of(".@"));
}

void InitTerminalMessageCatalogue() {
    InitMessageCatalogue();
    // rfind at position 0 tests a prefix, so "de_AT" keeps German while "" from the C locale
    // switches to English.
    if (MessagesLanguage().rfind("de", 0) != 0) {
        if (IsCLocale(std::setlocale(LC_MESSAGES, nullptr))) {
            std::setlocale(LC_MESSAGES, "C.UTF-8");
        }
        // gettext consults LANGUAGE only where the locale is not plain C.
        ::setenv("LANGUAGE", "en", 1);
    }
}

}  // namespace km
