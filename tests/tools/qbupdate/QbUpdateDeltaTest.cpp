// Delta packages with the real publisher and the real qbupdate: a product at
// the delta's base release takes the delta and ends where the full package
// takes it; every way a delta can fail ends there too, through the full
// package in the same run.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "DescriptorModel.h"
#include "Publisher.h"
#include "QbUpdateRunner.h"
#include "common/crypto/Crypto.h"
#include "common/registry/KmRegistry.h"
#include "quorbel/model/Product.h"
#include "support/FileTree.h"
#include "support/ProgramLike.h"
#include "support/Sandbox.h"
#include "support/TestHttpServer.h"

namespace {

namespace fs = std::filesystem;
using kmtest::MakeTree;
using kmtest::ReadTree;
using kmtest::Tree;
using qbtest::FieldOf;
using qbtest::TExit;

constexpr const char* kRelease1 = "20261201";
constexpr const char* kRelease2 = "20261210";

// A binary-like file of size bytes; every 97th byte set from change.
std::string Binary(size_t size, char change) {
    std::string bytes(size, '\0');
    uint32_t x = 12345;
    for (size_t i = 0; i < size; ++i) {
        x = x * 1103515245 + 12345;
        bytes[i] = static_cast<char>(x >> 16);
        if (i % 97 == 0 && change != 0) {
            bytes[i] = change;
        }
    }
    return bytes;
}

std::string Text(int lines, const std::string& edit) {
    std::string text;
    for (int i = 0; i < lines; ++i) {
        text += "line " + std::to_string(i) + (i == lines / 2 ? edit : "") + " of the manual\n";
    }
    return text;
}

std::string PackageOf(const std::string& json, const std::string& type) {
    return FieldOf(json, type, "package");
}

class QbUpdateDeltaTest : public ::testing::Test {
  protected:
    void SetUp() override {
        server.emplace(kmtest::TTestServerOptions{.port = QBUPDATE_PORT});
        server->ServeDirectory(sandbox.Root() / "server", "/");
        MakeTree(Source(1), {{"dev/d.txt", "dev 1"},
                             {"dev/big.txt", Text(3000, "")},
                             {"patch/app.bin", Binary(300000, 0)},
                             {"patch/lib/x.so", Binary(20000, 1)},
                             {"patch/doc/readme.txt", Text(2000, "")},
                             {"patch/old.txt", "gone in release 2"}});
        MakeTree(Source(2), {{"dev/d.txt", "dev 2"},
                             {"dev/big.txt", Text(3000, " edited")},
                             {"patch/app.bin", Binary(300000, 7)},
                             {"patch/lib/x.so", Binary(20000, 1)},
                             {"patch/doc/readme.txt", Text(2000, " and more")},
                             {"patch/new.txt", "new in release 2"}});
        fs::permissions(Source(2) / "patch/app.bin", fs::perms::owner_all | fs::perms::group_read);
    }
    fs::path Source(int release) const {
        return sandbox.Root() / ("source" + std::to_string(release));
    }
    fs::path ProjectDir() const { return sandbox.Root() / "server/qbdata" / qb::kInstallerProject; }
    fs::path Station(const std::string& name) const { return sandbox.Root() / name; }

    void Publish(int release, bool deltas) {
        qbpublish::TPublishOptions options;
        options.SourceDir = Source(release).string();
        options.OutDir = ProjectDir().string();
        options.Date = release == 1 ? kRelease1 : kRelease2;
        if (deltas) {
            options.DeltaBases.push_back({kRelease1, Source(1).string()});
        }
        qbpublish::Publish(options);
    }
    // The practices lie in another time zone than the publisher: a rebuilt
    // file's time must be what unpacking gives there.
    TExit Run(const std::string& station, const std::vector<std::string>& args = {"--json"}) {
        const kmtest::ScopedEnv zone("TZ", "EST5");
        return qbtest::RunOnWorkstation(Station(station), Station(station) / "data", args);
    }
    // The workstation's product: its installation and dev folders.
    std::pair<Tree, Tree> Product(const std::string& station) const {
        return {ReadTree(Station(station) / "install"),
                ReadTree(Station(station) / "data/config/dev")};
    }
    size_t Requests(const std::string& file) const {
        size_t count = 0;
        for (const kmtest::TSeenRequest& request : server->Requests()) {
            count += request.path.ends_with("/" + file) ? 1 : 0;
        }
        return count;
    }
    qbpublish::TDescriptorModel Descriptor() const {
        return qbpublish::ReadDescriptorModel(
            kmtest::ReadTextFile(ProjectDir() / "configinfo.xml"));
    }

    kmtest::Sandbox sandbox;
    std::optional<kmtest::TestHttpServer> server;
};

// Gives deltaFile's true digest and size to the descriptor's entry of it.
void AnnounceDelta(const fs::path& deltaFile, const fs::path& descriptor);

// A delta whose patches are damaged, announced with its true digest and size
// (what a faulty publisher would serve).
void DamagePatches(const fs::path& deltaFile, const fs::path& descriptor) {
    int error = 0;
    zip_t* archive = zip_open(deltaFile.c_str(), 0, &error);
    ASSERT_NE(archive, nullptr);
    static const std::string garbage(64, 'x');
    for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
        const std::string name = zip_get_name(archive, static_cast<zip_uint64_t>(i), 0);
        if (name.starts_with("p/")) {
            zip_source_t* source = zip_source_buffer(archive, garbage.data(), garbage.size(), 0);
            ASSERT_EQ(zip_file_replace(archive, static_cast<zip_uint64_t>(i), source, 0), 0);
        }
    }
    ASSERT_EQ(zip_close(archive), 0);
    AnnounceDelta(deltaFile, descriptor);
}

// A delta changed after publishing, announced with its true digest and size
// (what a hostile server of an unsigned build serves): line added to its
// manifest, and the file entry holding content.
void PlantInManifest(const fs::path& deltaFile, const fs::path& descriptor, const std::string& line,
                     const std::string& entry, const std::string& content) {
    int error = 0;
    zip_t* archive = zip_open(deltaFile.c_str(), 0, &error);
    ASSERT_NE(archive, nullptr);
    const zip_int64_t index = zip_name_locate(archive, "manifest", 0);
    ASSERT_GE(index, 0);
    zip_stat_t stat;
    ASSERT_EQ(zip_stat_index(archive, static_cast<zip_uint64_t>(index), 0, &stat), 0);
    std::string manifest(stat.size, '\0');
    zip_file_t* file = zip_fopen_index(archive, static_cast<zip_uint64_t>(index), 0);
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(zip_fread(file, manifest.data(), manifest.size()),
              static_cast<zip_int64_t>(manifest.size()));
    zip_fclose(file);
    static std::string planted;
    planted = manifest + line;
    ASSERT_EQ(zip_file_replace(archive, static_cast<zip_uint64_t>(index),
                               zip_source_buffer(archive, planted.data(), planted.size(), 0), 0),
              0);
    ASSERT_GE(zip_file_add(archive, entry.c_str(),
                           zip_source_buffer(archive, content.data(), content.size(), 0), 0),
              0);
    ASSERT_EQ(zip_close(archive), 0);
    AnnounceDelta(deltaFile, descriptor);
}

void AnnounceDelta(const fs::path& deltaFile, const fs::path& descriptor) {
    qbpublish::TDescriptorModel model =
        qbpublish::ReadDescriptorModel(kmtest::ReadTextFile(descriptor));
    for (qbpublish::TPackageEntry& entry : model.Entries) {
        for (qbpublish::TDeltaEntry& delta : entry.Deltas) {
            if (delta.Url.find(deltaFile.filename().string()) != std::string::npos) {
                delta.Sha256 = *km::Sha256OfFile(deltaFile.string());
                delta.Size = std::to_string(fs::file_size(deltaFile));
            }
        }
    }
    kmtest::WriteTextFile(descriptor, qbpublish::DescriptorXml(model));
}

TEST_F(QbUpdateDeltaTest, ADeltaEndsWhereTheFullPackageDoesAndEveryFailureFallsBack) {
    Publish(1, false);
    const std::vector<std::string> stations{"delta",  "full",         "damaged", "mismatch",
                                            "edited", "missing-base", "other"};
    for (const std::string& station : stations) {
        ASSERT_EQ(Run(station).code, 0) << station;
    }
    Publish(2, true);
    const qbpublish::TDescriptorModel model = Descriptor();
    ASSERT_EQ(model.Find("patch")->Deltas.size(), 1u);
    ASSERT_EQ(model.Find("dev")->Deltas.size(), 1u);
    const int64_t fullSize = std::stoll(model.Find("patch")->Size);
    const int64_t deltaSize = std::stoll(model.Find("patch")->Deltas[0].Size);
    EXPECT_LT(deltaSize * 10, fullSize);
    const fs::path pristine = sandbox.Root() / "pristine";
    fs::copy(ProjectDir(), pristine, fs::copy_options::recursive);

    // The delta run, and what a person reads.
    TExit run = Run("delta", {});
    ASSERT_EQ(run.code, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("patch: installed 20261210 (delta from 20261201)\n"), std::string::npos)
        << run.out;
    EXPECT_EQ(Requests("patch.zip"), stations.size());  // release 1 only
    EXPECT_EQ(Requests("patch-delta-20261201.zip"), 1u);
    const auto expected = Product("delta");
    EXPECT_EQ(expected.first.at("new.txt"), "new in release 2");
    EXPECT_EQ(expected.second.at("d.txt"), "dev 2");

    const struct {
        const char* station;
        std::function<void()> spoil;
        const char* why;
    } fallbacks[] = {
        {"damaged",
         [&] {
             DamagePatches(ProjectDir() / "patch-delta-20261201.zip",
                           ProjectDir() / "configinfo.xml");
         },
         "The delta cannot be used: damaged patch"},
        {"mismatch",
         [&] {
             const fs::path delta = ProjectDir() / "patch-delta-20261201.zip";
             kmtest::WriteTextFile(delta, kmtest::ReadTextFile(delta) + "tail");
         },
         "does not match its checksum"},
        {"edited",
         [&] {
             const fs::path file = Station("edited") / "install/app.bin";
             kmtest::WriteTextFile(file, "edited here" + kmtest::ReadTextFile(file).substr(11));
         },
         "/edited/install/app.bin was changed."},
        {"missing-base", [&] { fs::remove(Station("missing-base") / "install/lib/x.so"); },
         "/missing-base/install/lib/x.so is missing."},
    };
    for (const auto& c : fallbacks) {
        SCOPED_TRACE(c.station);
        fs::remove_all(ProjectDir());
        fs::copy(pristine, ProjectDir(), fs::copy_options::recursive);
        c.spoil();
        const size_t before = Requests("patch.zip");
        run = Run(c.station, {"--json", "--debug"});
        ASSERT_EQ(run.code, 0) << run.out << run.err;
        EXPECT_EQ(PackageOf(run.out, "patch"), "full") << run.out;
        EXPECT_EQ(PackageOf(run.out, "dev"), "delta") << run.out;
        // Why, in the run's own words.
        EXPECT_NE(FieldOf(run.out, "patch", "deltaNotUsed").find(c.why), std::string::npos)
            << run.out;
        EXPECT_EQ(FieldOf(run.out, "dev", "deltaNotUsed"), "") << run.out;
        EXPECT_NE(run.err.find("not used, the full package instead"), std::string::npos) << run.err;
        EXPECT_EQ(Requests("patch.zip"), before + 1);
        EXPECT_EQ(Product(c.station), expected);
    }

    // A product at another release takes the full package.
    fs::remove_all(ProjectDir());
    fs::copy(pristine, ProjectDir(), fs::copy_options::recursive);
    {
        const kmtest::ScopedEnv registry("KM_REGISTRY_DIR",
                                         (Station("other") / "registry").string());
        ASSERT_TRUE(
            km::WriteRegString(std::string("lastconfigupdate.") + qb::kInstallerProject + ".patch",
                               "20261105", qb::kProductRegistryKey));
    }
    run = Run("other");
    ASSERT_EQ(run.code, 0) << run.out << run.err;
    EXPECT_EQ(PackageOf(run.out, "patch"), "full") << run.out;
    EXPECT_EQ(Product("other"), expected);

    // The same release without deltas, as an older publisher wrote it: the
    // full package gives what the delta gave, modes and times included.
    Publish(2, false);
    run = Run("full");
    ASSERT_EQ(run.code, 0) << run.out << run.err;
    EXPECT_EQ(PackageOf(run.out, "patch"), "full") << run.out;
    EXPECT_EQ(Product("full"), expected);
    for (const char* file :
         {"install/app.bin", "install/doc/readme.txt", "data/config/dev/d.txt"}) {
        struct stat viaDelta {};
        struct stat viaFull {};
        ASSERT_EQ(::stat((Station("delta") / file).c_str(), &viaDelta), 0);
        ASSERT_EQ(::stat((Station("full") / file).c_str(), &viaFull), 0);
        EXPECT_EQ(viaDelta.st_mode, viaFull.st_mode) << file;
        EXPECT_EQ(viaDelta.st_mtime, viaFull.st_mtime) << file;
    }
}

// A manifest path whose components carry NUL bytes ("..\0" is not ".." as
// text, but the kernel reads "..") must never lead a rebuilt file out of
// the package: the delta is refused as any damaged delta, the full package
// installs, and nothing outside the product is written.
TEST_F(QbUpdateDeltaTest, ANulInAManifestPathNeverLeadsOutOfThePackage) {
    Publish(1, false);
    ASSERT_EQ(Run("victim").code, 0);
    Publish(2, true);
    const fs::path escaped = sandbox.Root() / "ESCAPED";
    std::string path = "patch/";
    for (int i = 0; i < 24; ++i) {
        path += std::string("..\0/", 4);
    }
    path += sandbox.Root().relative_path().string() + "/ESCAPED";
    const std::string content = "owned";
    km::TSha256 digest;
    digest.Update(content.data(), content.size());
    PlantInManifest(ProjectDir() / "patch-delta-20261201.zip", ProjectDir() / "configinfo.xml",
                    "f\t644\t20261201120000\t" + std::to_string(content.size()) + "\t" +
                        digest.FinalHex() + "\tadd\t-\ta/escape\t" + path + "\n",
                    "a/escape", content);
    const TExit run = Run("victim", {"--json", "--debug"});
    ASSERT_EQ(run.code, 0) << run.out << run.err;
    EXPECT_FALSE(fs::exists(escaped));
    EXPECT_EQ(PackageOf(run.out, "patch"), "full") << run.out;
    EXPECT_NE(FieldOf(run.out, "patch", "deltaNotUsed").find("not an entry"), std::string::npos)
        << run.out;
    EXPECT_EQ(ReadTree(Station("victim") / "install").at("new.txt"), "new in release 2");
}

// A practice's workstations share the data folder: the first rebuilds the
// shared dev folder from the delta, and the second, whose own record still
// names the delta's base, finds the new release there as the practice's
// record says (and, without a record, in place: checked file by file
// against the delta's manifest, from the practice's cache) and records it.
// The server sends each delta once; no full package is fetched.
TEST_F(QbUpdateDeltaTest, ThePracticeFetchesEachDeltaOnce) {
    Publish(1, false);
    const fs::path shared = sandbox.Root() / "practice-data";
    for (const char* station : {"ws1", "ws2"}) {
        const kmtest::ScopedEnv zone("TZ", "EST5");
        ASSERT_EQ(qbtest::RunOnWorkstation(Station(station), shared, {}).code, 0) << station;
    }
    Publish(2, true);
    const size_t fullBefore = Requests("patch.zip") + Requests("dev.zip");
    std::vector<TExit> runs;
    for (const char* station : {"ws1", "ws2"}) {
        const kmtest::ScopedEnv zone("TZ", "EST5");
        runs.push_back(qbtest::RunOnWorkstation(Station(station), shared, {"--json"}));
        ASSERT_EQ(runs.back().code, 0) << runs.back().out << runs.back().err;
    }
    EXPECT_EQ(Requests("patch.zip") + Requests("dev.zip"), fullBefore);
    EXPECT_EQ(Requests("patch-delta-20261201.zip"), 1u);
    EXPECT_EQ(Requests("dev-delta-20261201.zip"), 1u);
    EXPECT_EQ(PackageOf(runs[0].out, "dev"), "delta") << runs[0].out;
    EXPECT_EQ(FieldOf(runs[1].out, "dev", "outcome"), "current") << runs[1].out;
    EXPECT_EQ(FieldOf(runs[1].out, "dev", "date"), kRelease2) << runs[1].out;
    EXPECT_EQ(PackageOf(runs[1].out, "patch"), "delta") << runs[1].out;
    EXPECT_EQ(ReadTree(shared / "config/dev"),
              (Tree{{"d.txt", "dev 2"}, {"big.txt", Text(3000, " edited")}}));
    EXPECT_EQ(ReadTree(Station("ws2") / "install").at("new.txt"), "new in release 2");

    // Without the practice's record (runs that predate it), the release is
    // found in place by the delta's manifest, from the practice's cache.
    fs::remove(shared / "config/~qbstatus" /
               (std::string(qb::kInstallerProject) + ".dev.practice"));
    {
        const kmtest::ScopedEnv registry("KM_REGISTRY_DIR", (Station("ws1") / "registry").string());
        ASSERT_TRUE(
            km::WriteRegString(std::string("lastconfigupdate.") + qb::kInstallerProject + ".dev",
                               kRelease1, qb::kProductRegistryKey));
    }
    {
        const kmtest::ScopedEnv zone("TZ", "EST5");
        const TExit inPlace = qbtest::RunOnWorkstation(Station("ws1"), shared, {"--json"});
        ASSERT_EQ(inPlace.code, 0) << inPlace.out << inPlace.err;
        EXPECT_EQ(PackageOf(inPlace.out, "dev"), "in-place") << inPlace.out;
        EXPECT_EQ(FieldOf(inPlace.out, "dev", "source"), "cache") << inPlace.out;
    }

    // A shared folder that another hand changed is not the release: the
    // full package puts it right.
    const kmtest::ScopedEnv registry("KM_REGISTRY_DIR", (Station("ws2") / "registry").string());
    ASSERT_TRUE(
        km::WriteRegString(std::string("lastconfigupdate.") + qb::kInstallerProject + ".dev",
                           kRelease1, qb::kProductRegistryKey));
    kmtest::WriteTextFile(shared / "config/dev/d.txt", "edited");
    const kmtest::ScopedEnv zone("TZ", "EST5");
    const TExit repaired = qbtest::RunOnWorkstation(Station("ws2"), shared, {"--json"});
    ASSERT_EQ(repaired.code, 0) << repaired.out << repaired.err;
    EXPECT_EQ(PackageOf(repaired.out, "dev"), "full") << repaired.out;
    EXPECT_EQ(kmtest::ReadTextFile(shared / "config/dev/d.txt"), "dev 2");
}

// A rebuilt program: the publisher writes, beside the delta every program
// reads, a diffdelta whose approximate-matching patch is smaller; the
// product takes that one and ends where the full package would. A damaged
// diffdelta falls back to the full package as any delta does.
TEST_F(QbUpdateDeltaTest, ARebuiltProgramTravelsAsADiffDelta) {
    const std::string program = kmtest::ProgramLike(60000, 9);
    MakeTree(Source(1), {{"patch/app.bin", program}});
    MakeTree(Source(2), {{"patch/app.bin", kmtest::Rebuilt(program, 40000, "inserted code")}});
    Publish(1, false);
    for (const char* station : {"diff", "damaged"}) {
        ASSERT_EQ(Run(station).code, 0) << station;
    }
    Publish(2, true);
    const qbpublish::TDescriptorModel model = Descriptor();
    const std::vector<qbpublish::TDeltaEntry>& deltas = model.Find("patch")->Deltas;
    ASSERT_EQ(deltas.size(), 2u);
    EXPECT_FALSE(deltas[0].Diff);
    EXPECT_TRUE(deltas[1].Diff);
    EXPECT_LT(std::stoll(deltas[1].Size), std::stoll(deltas[0].Size));
    EXPECT_NE(kmtest::ReadTextFile(ProjectDir() / "configinfo.xml").find("<diffdelta>"),
              std::string::npos);

    const TExit run = Run("diff", {});
    ASSERT_EQ(run.code, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("patch: installed 20261210 (diff delta from 20261201)\n"),
              std::string::npos)
        << run.out;
    EXPECT_EQ(Requests("patch-diffdelta-20261201.zip"), 1u);
    EXPECT_EQ(Requests("patch-delta-20261201.zip"), 0u);
    EXPECT_EQ(kmtest::ReadTextFile(Station("diff") / "install/app.bin"),
              kmtest::ReadTextFile(Source(2) / "patch/app.bin"));

    DamagePatches(ProjectDir() / "patch-diffdelta-20261201.zip", ProjectDir() / "configinfo.xml");
    const TExit damaged = Run("damaged");
    ASSERT_EQ(damaged.code, 0) << damaged.out << damaged.err;
    EXPECT_EQ(PackageOf(damaged.out, "patch"), "full") << damaged.out;
    EXPECT_EQ(Product("damaged"), Product("diff"));
}

}  // namespace
