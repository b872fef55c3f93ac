// The two deltas of a release, as the programs of either kind read them:
// the diffdelta takes a rebuilt program's diff patch; the delta of zstd
// patches, for programs that read no diff patch, takes the zstd patch made
// fast where the diff patch wins by far, unless that would make it too large
// to be written, and rebuilds the program either way.

#include "DeltaWriter.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>
#include <zip.h>

#include <optional>
#include <random>
#include <string>

#include "PackageWriter.h"
#include "common/delta/ZstdPatch.h"
#include "common/files/UniqueFd.h"
#include "common/zip/ZipSupport.h"
#include "quorbel/delta/DeltaManifest.h"
#include "support/FileTree.h"
#include "support/ProgramModel.h"
#include "support/Sandbox.h"

namespace {

namespace fs = std::filesystem;

std::string Noise(size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (char& byte : bytes) {
        byte = static_cast<char>(random());
    }
    return bytes;
}

// The entry name of zipFile, or nothing.
std::optional<std::string> EntryOf(const fs::path& zipFile, const std::string& name) {
    int error = 0;
    const km::TZipPtr archive(zip_open(zipFile.c_str(), ZIP_RDONLY, &error));
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (!archive || zip_stat(archive.get(), name.c_str(), 0, &stat) != 0) {
        return std::nullopt;
    }
    zip_file_t* file = zip_fopen(archive.get(), name.c_str(), 0);
    if (file == nullptr) {
        return std::nullopt;
    }
    std::string bytes(stat.size, '\0');
    const zip_int64_t read = zip_fread(file, bytes.data(), bytes.size());
    zip_fclose(file);
    if (read != static_cast<zip_int64_t>(bytes.size())) {
        return std::nullopt;
    }
    return bytes;
}

// The item of path in the delta deltaFile, with its entry's bytes.
std::optional<std::pair<qb::TDeltaItem, std::string>> ItemOf(const fs::path& deltaFile,
                                                             const std::string& path) {
    const std::optional<std::string> text = EntryOf(deltaFile, qb::kDeltaManifestName);
    if (!text) {
        return std::nullopt;
    }
    const qb::TResult<qb::TDeltaManifest> manifest = qb::ParseDeltaManifest(*text);
    if (!manifest) {
        return std::nullopt;
    }
    for (const qb::TDeltaItem& item : manifest->Items) {
        if (item.Path == path) {
            const std::optional<std::string> entry = EntryOf(deltaFile, item.Entry);
            return entry ? std::optional(std::pair(item, *entry)) : std::nullopt;
        }
    }
    return std::nullopt;
}

std::string ApplyZstd(const std::string& base, const std::string& patch) {
    const km::TUniqueFd in(::memfd_create("patch", MFD_CLOEXEC));
    const km::TUniqueFd out(::memfd_create("out", MFD_CLOEXEC));
    EXPECT_EQ(::write(in.Get(), patch.data(), patch.size()), static_cast<ssize_t>(patch.size()));
    ::lseek(in.Get(), 0, SEEK_SET);
    std::string made;
    const std::string error =
        km::ApplyZstdPatch(base, in.Get(), out.Get(), int64_t{1} << 30,
                           [&](const char* data, size_t size) { made.append(data, size); });
    return error.empty() ? made : "failed: " + error;
}

TEST(DeltaWriter, ProgramsThatReadNoDiffPatchKeepADelta) {
    // A program whose calls nearly all move: its fast zstd patch is larger
    // than half the package unless other content makes the package larger.
    kmtest::TProgramModel model = kmtest::CallingProgram(300, 1);
    const std::string oldProgram = kmtest::Link(model);
    for (size_t at = 10; at < model.Functions.size(); at += 30) {
        kmtest::InsertFunction(model, at,
                               {"added",
                                {{kmtest::TInstruction::TKind::Call, "", at},
                                 {kmtest::TInstruction::TKind::Plain, "\xc3", 0}}});
    }
    const std::string newProgram = kmtest::Link(model);
    const std::string slow = km::MakeZstdPatch(oldProgram, newProgram);
    const struct {
        const char* name;
        size_t other;  // bytes of content that stays as it was
    } cases[] = {
        {"a package with much else in it", 64 << 10},
        {"a package of little else", 10 << 10},
    };
    size_t entries[2] = {};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const kmtest::TempDir dir;
        const std::string other = Noise(c.other, 2);
        kmtest::MakeTree(dir.Path() / "old", {{"patch/app", oldProgram}, {"patch/other", other}});
        kmtest::MakeTree(dir.Path() / "new", {{"patch/app", newProgram}, {"patch/other", other}});
        const fs::path full = dir.Path() / "patch.zip";
        qbpublish::WritePackage(dir.Path() / "new", "patch", "", full);
        const fs::path plain = dir.Path() / "patch-delta.zip";
        const fs::path diff = dir.Path() / "patch-diffdelta.zip";
        const qbpublish::TDeltasWritten written = qbpublish::WriteDelta(
            dir.Path() / "new", dir.Path() / "old", "patch", "D1", "", full, plain, diff);
        ASSERT_TRUE(written.Plain) << written.Why;
        ASSERT_TRUE(written.Diff) << written.Why;
        const auto withDiff = ItemOf(diff, "patch/app");
        ASSERT_TRUE(withDiff);
        EXPECT_EQ(withDiff->first.Kind, qb::TDeltaItem::TKind::Diff);
        const auto zstd = ItemOf(plain, "patch/app");
        ASSERT_TRUE(zstd);
        EXPECT_EQ(zstd->first.Kind, qb::TDeltaItem::TKind::Patch);
        entries[&c == cases ? 0 : 1] = zstd->second.size();
        EXPECT_TRUE(ApplyZstd(oldProgram, zstd->second) == newProgram);
        EXPECT_LE(fs::file_size(plain), fs::file_size(full) / 2);
    }
    // With room to spare, the fast patch, larger than the slow one; without,
    // a better one, so that the delta is still written.
    EXPECT_GT(entries[0], slow.size());
    EXPECT_LT(entries[1], entries[0]);
}

}  // namespace
