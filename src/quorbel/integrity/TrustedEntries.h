#pragma once

// Package archives and type folders in the configuration folder, which the
// product's users share: any of them may put a file there, or replace a
// type's folder with a link. Such an archive is never installed, and such a
// folder never entered.
//
// Who may own what below the configuration folder: root and the running
// account own what they make; a dev or partner folder may belong to any
// product user (an account of the configuration folder's group), since the
// runs of desktop users install them too. Such a folder is the product's
// and is replaced as a whole by the next release. Anything else (a link, a
// file, a folder of an account outside the product) is never entered or
// followed, and is replaced only when a release is installed at its name.

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

#include "common/files/Dir.h"
#include "common/files/UniqueFd.h"

namespace qb {

// Opens the archive name in the held folder for unpacking when it may be
// trusted: a regular file reached without a link, owned by this user or root
// and writable by nobody else. Otherwise returns an invalid descriptor, and
// a debug log entry names a file that is there but refused.
km::TUniqueFd OpenTrustedArchive(const km::TDir& folder, const std::string& name);

// What stands at a name in a folder the product's users share.
enum class TSharedTrust {
    Missing,    // nothing
    Own,        // a real folder of this user or root
    Product,    // a real folder of another product user
    Untrusted,  // a link, not a folder, or a folder of an account outside the product
};

struct TSharedFolder {
    TSharedTrust Trust = TSharedTrust::Missing;
    // Held for Own and Product.
    km::TDir Held;
};

// Whether the entry's owner is a product user of the held shared folder: root,
// this user, or an account of the folder's group.
bool IsProductAccount(const struct stat& entry, const km::TDir& shared);

// Looks at the folder name in the held folder parent and holds it when it
// is Own or Product. Changes nothing, whatever stands there; an untrusted
// entry gets a debug log entry.
TSharedFolder LookAtSharedFolder(const km::TDir& parent, const std::string& name);

// The folder name in the held folder parent, held. Whatever stands at the
// name and is not a real folder of this user or root is set aside: renamed
// to name + ".~qbrefused" (one earlier set-aside entry of that name goes),
// with a debug log entry; it is never followed and never used. With create,
// a missing (or set-aside) folder is made anew. Invalid, with errno set,
// when there is none. Only for a folder the run is about to write.
km::TDir OpenSharedFolder(const km::TDir& parent, const std::string& name, bool create);

}  // namespace qb
