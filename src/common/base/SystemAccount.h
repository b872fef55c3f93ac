#pragma once

// The machine's accounts as the password and group databases (NSS) know
// them: for starting a program as another account, and for telling who
// belongs to a group.

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace km {

struct TAccount {
    std::string Name;
    uid_t Uid = 0;
    gid_t Gid = 0;
    // Every group the account belongs to, its own group among them: what
    // initgroups would give a process of it.
    std::vector<gid_t> Groups;
    // "" when the database names none.
    std::string Home;
};

// The account called name, or with the uid; nothing when there is none.
std::optional<TAccount> AccountNamed(const std::string& name);
std::optional<TAccount> AccountWithUid(uid_t uid);

}  // namespace km
