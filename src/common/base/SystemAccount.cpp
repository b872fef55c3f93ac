/*
 * Reads one account from the password database together with every group it belongs to.
 * AccountNamed and AccountWithUid differ only in the look-up they hand to Find, which copies the
 * entry's fields out of its scratch buffer and then asks getgrouplist for the groups.
 */
#include "common/base/SystemAccount.h"

#include <grp.h>
#include <pwd.h>

#include <functional>

namespace km {
namespace {

// A look-up of the password database (getpwnam_r, getpwuid_r) into entry.
using TLookUp = std::function<int(struct passwd*, char*, size_t, struct passwd**)>;

std::optional<TAccount> Find(const TLookUp& lookUp) {
    // The entry's strings point into this buffer, so they are copied into account before it goes
    // away; any look-up error, or no such entry, gives nothing.
    std::vector<char> buffer(16384);
    struct passwd entry {};
    struct passwd* found = nullptr;
    if (lookUp(&entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
        return std::nullopt;
    }
    TAccount account;
    account.Name = found->pw_name != nullptr ? found->pw_name : "";
    account.Uid = found->pw_uid;
    account.Gid = found->pw_gid;
    account.Home = found->pw_dir != nullptr ? found->pw_dir : "";
    int count = 64;
    account.Groups.resize(static_cast<size_t>(count));
    if (getgrouplist(account.Name.c_str(), account.Gid, account.Groups.data(), &count) < 0) {
        // count now says how many there are.
        account.Groups.resize(static_cast<size_t>(count));
        if (getgrouplist(account.Name.c_str(), account.Gid, account.Groups.data(), &count) < 0) {
            // If the second try fails as well, the account is taken to belong to its own group
            // alone.
            count = 1;
            account.Groups = {account.Gid};
        }
    }
    account.Groups.resize(static_cast<size_t>(count));
    return account;
}

}  // namespace

std::optional<TAccount> AccountNamed(const std::string& name) {
    if (name.empty()) {
        return std::nullopt;
    }
    return Find([&name](struct passwd* entry, char* buffer, size_t size, struct passwd** found) {
        return getpwnam_r(name.c_str(), entry, buffer, size, found);
    });
}

std::optional<TAccount> AccountWithUid(uid_t uid) {
    return Find([uid](struct passwd* entry, char* buffer, size_t size, struct passwd** found) {
        return getpwuid_r(uid, entry, buffer, size, found);
    });
}

}  // namespace km
