#pragma once

// Folders named by the environment (TMPDIR, HOME, XDG_CONFIG_HOME,
// KM_REGISTRY_DIR) or on a command line count only where no other account
// could have put them there. A process of root started with a user's
// environment (sudo -E keeps it) would otherwise write where that user
// chose, or read settings that user wrote.

#include <optional>
#include <string>

namespace km {

// path (absolute) resolved, when it lies where only root and the running
// user can change anything: walked from "/" by km::WalkPath, every existing
// component (every folder on the way, what path names, and every link met,
// which is then resolved in turn) belongs to root or the effective user,
// and none is writable by anybody else; a sticky folder (as /tmp) may be
// writable by others when it is a parent of what is used (parentOnly: path
// itself is such a parent). Components that do not exist yet do not count;
// the folder they would be made in must then not be writable by others.
// The result names the same place without any link, so that what was
// checked is what gets used; nothing, with why (when given) set, when the
// path is not trusted.
std::optional<std::string> ResolveTrustedPath(const std::string& path, bool parentOnly,
                                              std::string* why = nullptr);

// Whether ResolveTrustedPath accepts path.
bool IsTrustedPath(const std::string& path, bool parentOnly, std::string* why = nullptr);

// The resolved value of the environment variable name when it is set,
// absolute and trusted by ResolveTrustedPath; nothing otherwise. A value
// that is refused is written to the debug log once.
std::optional<std::string> TrustedEnvPath(const char* name, bool parentOnly = false);

// The running user's home folder from the password database ("/" when it has
// none).
std::string PasswordHomeDir();

}  // namespace km
