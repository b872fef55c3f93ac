#pragma once

// What qbupdate says of the previous versions kept for a rollback: per type
// under --status, and what --rollback did.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "quorbel/run/ReleaseCheck.h"

namespace qbupdate {

// One line per type that may keep a previous version ("dev: previous
// version 20261201 kept (since ...)", or that none is kept; nothing at all
// when no type keeps one), and the same as the JSON member "kept" (an object
// per type, null where none is kept).
std::string KeptText(const std::vector<qb::TKeptVersion>& kept);
nlohmann::ordered_json KeptJson(const std::vector<qb::TKeptVersion>& kept);

// One line per type a rollback by hand was asked for, and the same as one
// JSON object.
std::string RollbackText(const std::vector<qb::TRolledBackByHand>& types);
std::string RollbackJson(const std::vector<qb::TRolledBackByHand>& types);

}  // namespace qbupdate
