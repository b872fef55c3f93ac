// The practice's package cache on its own: what counts against its bound,
// what stays and what anyone else put there.

#include "quorbel/sources/PackageCache.h"

#include "quorbel/model/UpdateWorld.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "common/crypto/Crypto.h"
#include "common/files/UniqueFd.h"
#include "support/FileTree.h"
#include "support/Sandbox.h"

namespace {

namespace fs = std::filesystem;

// Gives the hex SHA-256 of text. Store and Lookup both key entries by it, so a lookup finds
// exactly what a store put there.
std::string Sha256(const std::string& text) {
    km::TSha256 sha;
    sha.Update(text.data(), text.size());
    return sha.FinalHex();
}

class PackageCacheTest : public ::testing::Test {
  protected:
    fs::path Config() const { return dir.Path() / "config"; }
    // The cache folder sits inside the config folder; tests write into it directly to stand in for
    // anyone else.
    fs::path Cache() const { return Config() / "~qbcache"; }
    // Only the config folder is made here; the cache folder is left to the cache itself or to a
    // test.
    void SetUp() override { fs::create_directories(Config()); }

    // Stores text as a package, through a file of its own.
    void Store(qb::TPackageCache& cache, const std::string& text) {
        // Each store writes text to the same scratch file first and hands the cache an open
        // descriptor on it.
        const fs::path file = dir.Path() / "package.zip";
        kmtest::WriteTextFile(file, text);
        const km::TUniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
        cache.Store(fd.Get(), Sha256(text));
    }
    // Copies the entry out as copy.zip and deletes the copy at once, so repeated checks don't
    // collide; only whether a valid descriptor came back is reported.
    bool Holds(qb::TPackageCache& cache, const std::string& text) {
        const km::TDir into = km::TDir::Open(dir.Path().string());
        const km::TUniqueFd copy = cache.Lookup(Sha256(text), into, "copy.zip");
        fs::remove(dir.Path() / "copy.zip");
        return copy.Valid();
    }

    kmtest::TempDir dir;
};

// Someone fills the cache folder with a sparse file that claims 100 GiB,
// dated 2099: it neither counts against the bound nor stays.
TEST_F(PackageCacheTest, OnlyItsOwnEntriesCountAndStay) {
    // Two 64 KiB packages fit well inside the 1 MiB bound passed below.
    const std::string package(64 << 10, 'p');
    {
        // This first cache is destroyed before anything is planted, so the second instance can
        // only know the package from what is on disk.
        qb::TPackageCache cache(km::TDir::Open(Config().string()), 1 << 20, qb::RealWorld().Clock);
        Store(cache, package);
    }
    const fs::path sparse = Cache() / "filler";
    {
        const km::TUniqueFd fd(::open(sparse.c_str(), O_WRONLY | O_CREAT, 0644));
        // ftruncate grows the file without writing data, so it is sparse; were its claimed size
        // counted, it alone would exceed the 1 MiB bound many times over.
        ASSERT_EQ(::ftruncate(fd.Get(), int64_t{100} << 30), 0);
    }
    const timespec future[2] = {{4102444800, 0}, {4102444800, 0}};  // 2100-01-01
    // A time far ahead would make the file look newest to any pruning by age.
    ASSERT_EQ(::utimensat(AT_FDCWD, sparse.c_str(), future, 0), 0);
    kmtest::WriteTextFile(Cache() / "notes.txt", "anything");

    qb::TPackageCache cache(km::TDir::Open(Config().string()), 1 << 20, qb::RealWorld().Clock);
    const std::string second(64 << 10, 's');
    Store(cache, second);
    EXPECT_TRUE(Holds(cache, package));
    EXPECT_TRUE(Holds(cache, second));
    // Prune keeps only the digests listed, so the first package and both foreign files must go.
    cache.Prune({Sha256(second)});
    EXPECT_FALSE(fs::exists(sparse));
    EXPECT_FALSE(fs::exists(Cache() / "notes.txt"));
    EXPECT_FALSE(Holds(cache, package));
    EXPECT_TRUE(Holds(cache, second));
}

// An entry under a current digest that another account planted (or that
// is damaged) is never used, and the next store replaces it.
TEST_F(PackageCacheTest, PlantedEntriesAreReplaced) {
    const std::string package = "the package";
    const fs::path entry = Cache() / (Sha256(package) + ".zip");
    struct TCase {
        const char* name;
        bool needsRoot;
        void (*plant)(const fs::path& entry, const std::string& package);
    };
    // Each case puts something at the exact path the package's digest maps to, before a cache is
    // opened.
    const TCase cases[] = {
        {"damaged", false,
         [](const fs::path& at, const std::string&) { kmtest::WriteTextFile(at, "damaged"); }},
        {"a folder", false,
         [](const fs::path& at, const std::string&) { fs::create_directory(at); }},
        {"another account's copy", true,
         [](const fs::path& at, const std::string& content) {
             kmtest::WriteTextFile(at, content);
             // Handing the file to another uid needs root, hence needsRoot.
             ASSERT_EQ(::chown(at.c_str(), 65534, 65534), 0);
         }},
        {"one anybody may write", false,
         [](const fs::path& at, const std::string& content) {
             kmtest::WriteTextFile(at, content);
             // fs::perms::all includes write for group and others.
             fs::permissions(at, fs::perms::all);
         }},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Root-only cases are skipped rather than failed when not running as root.
        if (c.needsRoot && ::geteuid() != 0) {
            continue;
        }
        // Each case starts from an empty cache folder so one plant can't affect the next.
        fs::remove_all(Cache());
        fs::create_directories(Cache());
        c.plant(entry, package);
        qb::TPackageCache cache(km::TDir::Open(Config().string()), 1 << 20, qb::RealWorld().Clock);
        // Even when its bytes match the digest, a planted entry must not be handed out.
        EXPECT_FALSE(Holds(cache, package));
        Store(cache, package);
        struct stat st {};
        // lstat does not follow a symlink, so one left at the entry would not pass as a regular
        // file.
        ASSERT_EQ(::lstat(entry.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_uid, ::geteuid());
        // 0022 are the group and other write bits; neither may be set on the replacement.
        EXPECT_EQ(st.st_mode & 0022, 0u);
        EXPECT_TRUE(Holds(cache, package));
    }
}

}  // namespace
