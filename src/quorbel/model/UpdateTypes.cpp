/*
 * Looks up update types by exact, case-sensitive name in the kUpdateTypes table. FindUpdateType
 * returns nullptr for an unknown name, while UpdateTypeNamed raises km::EInternalError instead.
 */
#include "quorbel/model/UpdateTypes.h"

#include "common/base/KmException.h"

namespace qb {

const TUpdateType* FindUpdateType(std::string_view name) {
    for (const TUpdateType& type : kUpdateTypes) {
        if (name == type.Name) {
            return &type;
        }
    }
    return nullptr;
}

const TUpdateType& UpdateTypeNamed(std::string_view name) {
    const TUpdateType* type = FindUpdateType(name);
    if (type == nullptr) {
        throw km::EInternalError("Unknown online update type: " + std::string(name));
    }
    return *type;
}

}  // namespace qb
