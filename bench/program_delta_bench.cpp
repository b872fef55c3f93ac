// Deltas for rebuilt programs: two builds of the same executables (OLD and
// NEW, one folder each, the same names), published as release 1 and release
// 2 with deltas. Prints the full package, the delta of zstd patches every
// program reads, the diffdelta (each file by the smaller method), and, on the
// same files, bsdiff's patches and zstd --patch-from summed; the publisher's
// time and peak memory; the product's rebuild from the diffdelta against
// unpacking the full package. Not a test; see bench/README.md and
// bench/program_delta_builds.sh, which builds two commits of this project.
//
// Usage: program_delta_bench OLD NEW
// Needs bsdiff and zstd on PATH.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "Publisher.h"
#include "common/files/Dir.h"
#include "common/files/FileOps.h"
#include "common/files/UniqueFd.h"
#include "common/zip/KmZipper.h"
#include "quorbel/delta/DeltaManifest.h"
#include "quorbel/delta/DeltaRebuild.h"
#include "support/BenchSupport.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kRelease1 = "20261201";
constexpr const char* kRelease2 = "20261210";

double MiB(uintmax_t bytes) {
    return static_cast<double>(bytes) / (1024.0 * 1024.0);
}

std::vector<std::string> Programs(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
        if (entry.is_regular_file()) {
            names.push_back(entry.path().filename().string());
        }
    }
    return names;
}

// Publishes release 2 with its deltas in a child process: its seconds and
// peak memory (KiB).
std::pair<double, long> PublishMeasured(const qbpublish::TPublishOptions& options) {
    const auto start = std::chrono::steady_clock::now();
    const pid_t child = ::fork();
    if (child == 0) {
        try {
            qbpublish::Publish(options);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "publish: %s\n", e.what());
            ::_exit(1);
        }
        ::_exit(0);
    }
    int status = 0;
    rusage usage{};
    ::wait4(child, &status, 0, &usage);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::exit(1);
    }
    return {seconds, usage.ru_maxrss};
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: program_delta_bench OLD NEW\n");
        return 2;
    }
    const fs::path oldDir = fs::absolute(argv[1]);
    const fs::path newDir = fs::absolute(argv[2]);
    const char* tmp = std::getenv("TMPDIR");
    const fs::path root = fs::path(tmp != nullptr ? tmp : "/tmp") / "qb-program-delta-bench";
    fs::remove_all(root);
    fs::create_directories(root / "source1/patch");
    fs::create_directories(root / "source2/patch");
    fs::create_directories(root / "tools");
    const std::vector<std::string> programs = Programs(newDir);
    uintmax_t bsdiffBytes = 0;
    uintmax_t zstdBytes = 0;
    uintmax_t newBytes = 0;
    for (const std::string& name : programs) {
        fs::copy_file(oldDir / name, root / "source1/patch" / name);
        fs::copy_file(newDir / name, root / "source2/patch" / name);
        newBytes += fs::file_size(newDir / name);
        const std::string oldFile = (oldDir / name).string();
        const std::string newFile = (newDir / name).string();
        const fs::path bs = root / "tools" / (name + ".bsdiff");
        const fs::path zs = root / "tools" / (name + ".zst");
        if (!kmbench::Run({"bsdiff", oldFile, newFile, bs.string()}, root) ||
            !kmbench::Run({"zstd", "-q", "-19", "--single-thread", "--long=31",
                           "--patch-from=" + oldFile, newFile, "-o", zs.string()},
                          root)) {
            std::fprintf(stderr, "bsdiff or zstd failed on %s\n", name.c_str());
            return 1;
        }
        bsdiffBytes += fs::file_size(bs);
        zstdBytes += fs::file_size(zs);
    }
    qbpublish::TPublishOptions options;
    options.SourceDir = (root / "source1").string();
    options.OutDir = (root / "out").string();
    options.Date = kRelease1;
    qbpublish::Publish(options);
    options.SourceDir = (root / "source2").string();
    options.Date = kRelease2;
    options.DeltaBases.push_back({kRelease1, (root / "source1").string()});
    const auto [publishSeconds, publishKiB] = PublishMeasured(options);

    const fs::path out = root / "out";
    const uintmax_t full = fs::file_size(out / "patch.zip");
    const fs::path plainDelta = out / (std::string("patch-delta-") + kRelease1 + ".zip");
    const fs::path diffDelta = out / (std::string("patch-diffdelta-") + kRelease1 + ".zip");
    const uintmax_t plain = fs::exists(plainDelta) ? fs::file_size(plainDelta) : 0;
    const uintmax_t diff = fs::exists(diffDelta) ? fs::file_size(diffDelta) : plain;

    // The product's side: the diffdelta rebuilt against the old programs,
    // and the full package unpacked.
    const fs::path unpacked = root / "unpacked";
    const fs::path rebuilt = root / "rebuilt";
    const fs::path fromFull = root / "full";
    for (const fs::path& dir : {unpacked, rebuilt, fromFull}) {
        fs::create_directories(dir);
    }
    const km::TDir base = km::TDir::Open((root / "source1/patch").string());
    const km::TDir unpackedDir = km::TDir::Open(unpacked.string());
    const km::TDir rebuiltDir = km::TDir::Open(rebuilt.string());
    const km::TDir fullDir = km::TDir::Open(fromFull.string());
    bool ok = true;
    const double applySeconds = kmbench::Seconds([&] {
        const km::TUniqueFd archive(::open(
            fs::exists(diffDelta) ? diffDelta.c_str() : plainDelta.c_str(), O_RDONLY | O_CLOEXEC));
        km::ExtractZipArchive(archive.Get(), unpackedDir, "");
        std::string error;
        const std::optional<qb::TDeltaManifest> manifest = qb::ParseDeltaManifest(
            *km::ReadWholeFile((unpacked / qb::kDeltaManifestName).string()), error);
        ok = manifest &&
             qb::RebuildFromDelta(*manifest, "patch", base, unpackedDir, rebuiltDir, 0, {});
    });
    const double fullSeconds = kmbench::Seconds([&] {
        const km::TUniqueFd archive(::open((out / "patch.zip").c_str(), O_RDONLY | O_CLOEXEC));
        km::ExtractZipArchive(archive.Get(), fullDir, "");
    });
    for (const std::string& name : programs) {
        ok = ok && km::ReadWholeFile((rebuilt / "patch" / name).string()) ==
                       km::ReadWholeFile((newDir / name).string());
    }

    std::printf("%zu programs, %.2f MiB in all; full package %.3f MiB\n", programs.size(),
                MiB(newBytes), MiB(full));
    std::printf("%-28s %10s %8s %14s\n", "", "KiB", "of full", "against bsdiff");
    const auto line = [&](const char* what, uintmax_t bytes) {
        std::printf("%-28s %10.1f %7.1f%% %14.3f\n", what, bytes / 1024.0, 100.0 * bytes / full,
                    static_cast<double>(bytes) / static_cast<double>(bsdiffBytes));
    };
    line("our diffdelta", diff);
    line("our delta (zstd patches)", plain);
    line("bsdiff, summed", bsdiffBytes);
    line("zstd -19 --patch-from", zstdBytes);
    std::printf("publisher: %.1f s, peak %.0f MiB (%.1f x the programs)\n", publishSeconds,
                publishKiB / 1024.0, publishKiB * 1024.0 / static_cast<double>(newBytes));
    std::printf(
        "product: rebuilt from the delta in %.2f s, the full package unpacked in %.2f s "
        "(ratio %.2f)%s\n",
        applySeconds, fullSeconds, applySeconds / fullSeconds,
        ok ? "" : "; THE REBUILT PROGRAMS DIFFER");
    return ok ? 0 : 1;
}
