#pragma once

// The fuzzing process's own folder for the files a target needs on disk
// (an installed release, an unpacked delta, a folder to unpack into): made
// once below the temporary folder, readable by nobody else, removed when the
// process ends. Each input gets its folders anew, so that no input depends
// on what an earlier one left.

#include <string>
#include <string_view>

namespace kmfuzz {

// The scratch folder's path, without a trailing "/".
const std::string& ScratchRoot();

// The folder name below the scratch folder, emptied or made; its path.
std::string FreshFolder(const std::string& name);

// The same below a second scratch folder made beside the fuzzing program,
// for files that count only where nobody but root and this account could
// have put them (a sticky temporary folder never counts): below the first
// one when the program's folder is not such a place.
std::string FreshTrustedFolder(const std::string& name);

// Writes bytes as the file path, making its missing folders; aborts when it
// cannot (the target could not test anything then).
void WriteFileAt(const std::string& path, std::string_view bytes);

}  // namespace kmfuzz
