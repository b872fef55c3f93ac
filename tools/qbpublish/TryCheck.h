#pragma once

// The product's self-check tried once against the release before it is
// published (qbpublish --try-check): started as the product starts it after
// an update, in SOURCE's patch folder, the files the installation folder
// gets, as that installation folder (QB_INSTALL_DIR).

#include <string>

#include "quorbel/descriptor/ConfigInfoXml.h"

namespace qbpublish {

// Runs check in sourceDir's patch folder: "" when it passed, otherwise what
// went wrong (its exit status or time and its last lines of output, or why
// it did not start).
std::string TryCheck(const std::string& sourceDir, const qb::TCheckSpec& check);

}  // namespace qbpublish
