#pragma once

// Files of the project folder are written under a staged name first and
// put in place in an order (packages before the descriptor that names
// them), each in one step (km::TStagedFile), so that a server never serves
// half a file nor a descriptor without its packages.

#include <filesystem>
#include <string>

namespace qbpublish {

// The name under which a file is written before it takes its own
// (".<name>.new" beside it).
std::filesystem::path Staged(const std::filesystem::path& file);

// Writes bytes to the staged name of file (EPublishError when it cannot).
void WriteStaged(const std::filesystem::path& file, const std::string& bytes);

// Renames the staged file into place (EPublishError when it cannot).
void PutInPlace(const std::filesystem::path& file);

// Writes text to file (mode mode) in one step, out of sight until then
// (km::TStagedFile), its folder made where missing: nobody ever reads half
// of it (a textfile collector, the next run). EPublishError when it cannot.
void ReplaceFile(const std::string& file, const std::string& text, int mode);

}  // namespace qbpublish
