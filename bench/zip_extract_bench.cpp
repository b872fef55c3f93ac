// Extraction and tree copy against unzip and cp on the same data, one run
// each: prints wall and CPU seconds side by side, their ratios (ours /
// theirs) and our peak memory. Not a test; see bench/README.md.
//
// Usage: zip_extract_bench [total MiB = 300] [files = 5000]
// Works below $TMPDIR (else /tmp); needs zip, unzip and cp.

#include <fcntl.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/files/Dir.h"
#include "common/files/FileOps.h"
#include "common/files/PathUtil.h"
#include "common/files/UniqueFd.h"
#include "common/zip/KmZipper.h"
#include "support/BenchSupport.h"

namespace fs = std::filesystem;
using kmbench::Measure;
using kmbench::PeakRssKiB;
using kmbench::ResetPeakRss;
using kmbench::Run;
using kmbench::TCost;

namespace {

constexpr int kCopyRounds = 3;

void PrintRow(const char* what, const TCost& cost) {
    std::printf("  %-28s %8.3f %8.3f\n", what, cost.Wall, cost.Cpu);
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 300;
    const int files = argc > 2 ? std::atoi(argv[2]) : 5000;
    const fs::path work = km::CreateTempWorkDir("kmb");
    const fs::path source = work / "src";
    const fs::path archive = work / "package.zip";

    std::printf("generating %zu MiB in %d files below %s\n", mib, files, work.c_str());
    kmbench::GenerateTree(source / "patch", mib << 20, files);
    if (!Run({"zip", "-q", "-r", archive.string(), "patch"}, source)) {
        std::fprintf(stderr, "zip failed\n");
        return 1;
    }
    fs::remove_all(source);
    kmbench::SettleDeletions(work);
    std::printf("archive: %.1f MiB\n", static_cast<double>(fs::file_size(archive)) / (1 << 20));

    bool ok = true;
    const TCost unzip = Measure([&] {
        ok = Run({"unzip", "-q", "-o", archive.string(), "-d", (work / "unzip").string()}, work);
    });
    ResetPeakRss();
    unsigned threads = 0;
    const TCost extract = Measure([&] {
        fs::create_directories(work / "ours");
        const km::TUniqueFd file(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
        threads = km::ExtractZipArchive(file.Get(), km::TDir::Open((work / "ours").string()), "",
                                        km::TExtractOptions{})
                      .Threads;
    });
    const long extractRss = PeakRssKiB();

    // A copy takes a fraction of a second, where one run's noise is as
    // large as the difference: the best of three runs of each, taken in
    // turn, each into a folder of its own.
    TCost cp{1e9, 1e9};
    TCost copy{1e9, 1e9};
    ResetPeakRss();
    for (int round = 0; round < kCopyRounds; ++round) {
        const std::string suffix = std::to_string(round);
        cp = TCost::Best(cp, Measure([&] {
                             ok = Run({"cp", "-a", (work / "unzip/.").string(),
                                       (work / ("cp-copy" + suffix)).string()},
                                      work) &&
                                  ok;
                         }));
        copy = TCost::Best(copy, Measure([&] {
                               ok = km::ShellFileOperation((work / "ours/*").string(),
                                                           (work / ("our-copy" + suffix)).string(),
                                                           km::FO_COPY, false) &&
                                    ok;
                           }));
    }
    const long copyRss = PeakRssKiB();

    std::printf("side by side, one run:           wall s    CPU s\n");
    PrintRow("unzip -q -o", unzip);
    PrintRow("ours, extraction", extract);
    PrintRow("cp -a (best of 3)", cp);
    PrintRow("ours, tree copy (best of 3)", copy);
    std::printf("extract: %s (goal <= 0.45 each), %u threads, peak RSS %.1f MiB (goal < 32)\n",
                kmbench::Ratios(extract, unzip).c_str(), threads,
                static_cast<double>(extractRss) / 1024);
    std::printf("copy:    %s (goal <= 1.0 each), peak RSS %.1f MiB\n",
                kmbench::Ratios(copy, cp).c_str(), static_cast<double>(copyRss) / 1024);

    km::DeleteDirectoryTree(work.string());
    if (!ok) {
        std::fprintf(stderr, "a step failed\n");
        return 1;
    }
    return 0;
}
