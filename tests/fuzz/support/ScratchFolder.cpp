#include "support/ScratchFolder.h"

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "common/files/PathUtil.h"
#include "common/files/PathWalk.h"
#include "support/FuzzCheck.h"

namespace kmfuzz {
namespace {

std::string MakeRoot(const std::string& base) {
    std::string pattern = base + "/qbfuzz.XXXXXX";
    FuzzCheck(::mkdtemp(pattern.data()) != nullptr, "no scratch folder in " + pattern);
    return std::filesystem::canonical(pattern).string();
}

void RemoveRoot() {
    std::error_code ignored;
    std::filesystem::remove_all(ScratchRoot(), ignored);
}

// The second scratch folder, or the first one.
const std::string& TrustedRoot() {
    static const std::string root = [] {
        const std::string base =
            std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
        return km::WalkPath(base, km::kWalkOwnerRule | km::kWalkNoStickyParents | km::kWalkFolder)
                       .Ok()
                   ? MakeRoot(base)
                   : ScratchRoot();
    }();
    static const bool removedAtExit = std::atexit([] {
                                          std::error_code ignored;
                                          std::filesystem::remove_all(TrustedRoot(), ignored);
                                      }) == 0;
    (void)removedAtExit;
    return root;
}

std::string FreshFolderBelow(const std::string& root, const std::string& name) {
    const std::filesystem::path path = std::filesystem::path(root) / name;
    std::error_code error;
    std::filesystem::remove_all(path, error);
    FuzzCheck(!error, "cannot empty " + path.string() + ": " + error.message());
    std::filesystem::create_directories(path, error);
    FuzzCheck(!error, "cannot make " + path.string() + ": " + error.message());
    return path.string();
}

}  // namespace

const std::string& ScratchRoot() {
    static const std::string root = MakeRoot(km::GetTempBaseDir());
    // Registered after root is made, so it runs before root goes.
    static const bool removedAtExit = std::atexit(RemoveRoot) == 0;
    (void)removedAtExit;
    return root;
}

std::string FreshFolder(const std::string& name) {
    return FreshFolderBelow(ScratchRoot(), name);
}

std::string FreshTrustedFolder(const std::string& name) {
    return FreshFolderBelow(TrustedRoot(), name);
}

void WriteFileAt(const std::string& path, std::string_view bytes) {
    std::error_code error;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), error);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    FuzzCheck(!error && out.good(), "cannot write " + path);
}

}  // namespace kmfuzz
