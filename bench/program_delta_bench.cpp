// Deltas for rebuilt programs: sets of two builds of the same executables
// (OLD and NEW, one folder each, the same names), each set published as
// release 1 and release 2 with deltas. For every set, side by side in one
// table: the full package, the diffdelta (each file by the smaller method),
// the delta of zstd patches that older programs read, bsdiff's patches and
// zstd --patch-from summed over the same files, each against bsdiff; the
// publisher's time and bsdiff's, CPU seconds beside wall seconds (the
// machine may be shared); the publisher's peak memory; the product's
// rebuild from the diffdelta against unpacking the full package. Not a
// test; see bench/README.md and bench/program_delta_builds.sh, which builds
// two commits of this project.
//
// Usage: program_delta_bench LABEL OLD NEW [LABEL OLD NEW ...]
// Needs bsdiff and zstd on PATH.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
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
using Clock = std::chrono::steady_clock;

// The two release names are given to the publisher as Date. The second release is published with
// deltas against the first, whose name also appears in the delta package file names.
constexpr const char* kRelease1 = "20261201";
constexpr const char* kRelease2 = "20261210";

// CPU seconds beside wall seconds.
struct TTime {
    // User plus system seconds, against steady-clock seconds in Wall. For a multithreaded step Cpu
    // can exceed Wall.
    double Cpu = 0;
    double Wall = 0;
};

// Adds user and system time, each built from whole seconds plus microseconds. For example, 1 s and
// 250000 µs of user time with 0.5 s of system time give 1.75.
double CpuSeconds(const rusage& usage) {
    const auto seconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// RUSAGE_SELF covers all threads of this process. RUSAGE_CHILDREN covers only the children that
// have already been waited for.
double CpuOf(int who) {
    rusage usage{};
    ::getrusage(who, &usage);
    return CpuSeconds(usage);
}

double Since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Runs a reference tool; its CPU and wall seconds are added to time.
bool RunTimed(const std::vector<std::string>& args, const fs::path& cwd, TTime& time) {
    // kmbench::Run waits for the tool, so the difference in RUSAGE_CHILDREN before and after is
    // this one tool's CPU time. Both figures are added even when the tool fails, which lets a
    // caller sum them over many files.
    const double cpu = CpuOf(RUSAGE_CHILDREN);
    const auto start = Clock::now();
    const bool ok = kmbench::Run(args, cwd);
    time.Wall += Since(start);
    time.Cpu += CpuOf(RUSAGE_CHILDREN) - cpu;
    return ok;
}

// A step of this process: its CPU (all threads) and wall seconds.
TTime Timed(const std::function<void()>& step) {
    ::sync();
    // sync runs before the start mark, so the write-back of earlier copies and publishes is not
    // charged to this step.
    const double cpu = CpuOf(RUSAGE_SELF);
    const auto start = Clock::now();
    step();
    return {CpuOf(RUSAGE_SELF) - cpu, Since(start)};
}

// Takes only the regular files directly in dir, in directory_iterator order, which is unspecified.
// Subfolders and other entries are skipped.
std::vector<std::string> Programs(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
        if (entry.is_regular_file()) {
            names.push_back(entry.path().filename().string());
        }
    }
    return names;
}

// Publishes release 2 with its deltas in a child process: its time and
// peak memory (KiB).
std::pair<TTime, long> PublishMeasured(const qbpublish::TPublishOptions& options) {
    // Publishing runs in a forked child, so wait4 reports the CPU time and ru_maxrss of that
    // process alone, apart from this process's own usage. The wall time includes the fork and the
    // wait.
    const auto start = Clock::now();
    const pid_t child = ::fork();
    if (child == 0) {
        // The child leaves with _exit, so no exception returns into the parent's code, no atexit
        // handlers run and no stdio buffers copied from the parent are flushed. An exception
        // becomes exit status 1.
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
    const double wall = Since(start);
    // A child that failed or was killed ends the whole benchmark with status 1, because the
    // package sizes read next need its output.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::exit(1);
    }
    // On Linux, ru_maxrss is in kilobytes, and the caller's memory row relies on that.
    return {{CpuSeconds(usage), wall}, usage.ru_maxrss};
}

// What one set of programs measured.
struct TSet {
    std::string Label;
    // The count of regular files in NEW and their summed bytes; the bytes are the base of the
    // memory ratio.
    size_t Programs = 0;
    uintmax_t ProgramBytes = 0;
    // Diff equals Plain when no diffdelta was written. Plain is 0 when no plain delta was written,
    // and then Diff is 0 as well.
    uintmax_t Full = 0;
    uintmax_t Diff = 0;
    uintmax_t Plain = 0;  // 0: not written
    // Sums over all programs; Bsdiff is the divisor of every size ratio.
    uintmax_t Bsdiff = 0;
    uintmax_t ZstdPatches = 0;
    TTime Publisher;
    TTime BsdiffTime;
    long PublisherKiB = 0;
    TTime Rebuild;
    TTime Unpack;
    // True only when the manifest parsed, the rebuild reported success and every rebuilt program
    // matched its NEW file byte for byte.
    bool Rebuilt = false;
};

TSet Measure(const std::string& label, const fs::path& oldDir, const fs::path& newDir,
             const fs::path& root) {
    TSet set;
    set.Label = label;
    // Cleared first because copy_file throws by default when the target exists, and every set
    // reuses this root.
    fs::remove_all(root);
    fs::create_directories(root / "source1/patch");
    fs::create_directories(root / "source2/patch");
    fs::create_directories(root / "tools");
    // Names come from NEW, and each one must also exist in OLD, or copy_file throws.
    const std::vector<std::string> programs = Programs(newDir);
    set.Programs = programs.size();
    TTime zstdTime;
    for (const std::string& name : programs) {
        fs::copy_file(oldDir / name, root / "source1/patch" / name);
        fs::copy_file(newDir / name, root / "source2/patch" / name);
        set.ProgramBytes += fs::file_size(newDir / name);
        const std::string oldFile = (oldDir / name).string();
        const std::string newFile = (newDir / name).string();
        const fs::path bs = root / "tools" / (name + ".bsdiff");
        const fs::path zs = root / "tools" / (name + ".zst");
        // zstd runs at level 19 on one thread; --long=31 allows a window of 2^31 bytes, so a whole
        // program fits in it. Either tool failing on any program ends the run with status 1.
        if (!RunTimed({"bsdiff", oldFile, newFile, bs.string()}, root, set.BsdiffTime) ||
            !RunTimed({"zstd", "-q", "-19", "--single-thread", "--long=31",
                       "--patch-from=" + oldFile, newFile, "-o", zs.string()},
                      root, zstdTime)) {
            std::fprintf(stderr, "bsdiff or zstd failed on %s\n", name.c_str());
            std::exit(1);
        }
        set.Bsdiff += fs::file_size(bs);
        set.ZstdPatches += fs::file_size(zs);
    }
    // Release 1 is published untimed into out. Release 2 then goes into the same out with release
    // 1 as its delta base, so only the publish that computes deltas is measured.
    qbpublish::TPublishOptions options;
    options.SourceDir = (root / "source1").string();
    options.OutDir = (root / "out").string();
    options.Date = kRelease1;
    qbpublish::Publish(options);
    options.SourceDir = (root / "source2").string();
    options.Date = kRelease2;
    options.DeltaBases.push_back({kRelease1, (root / "source1").string()});
    std::tie(set.Publisher, set.PublisherKiB) = PublishMeasured(options);

    const fs::path out = root / "out";
    set.Full = fs::file_size(out / "patch.zip");
    // Either delta package may be missing, so each is checked with exists before its size is read.
    const fs::path plainDelta = out / (std::string("patch-delta-") + kRelease1 + ".zip");
    const fs::path diffDelta = out / (std::string("patch-diffdelta-") + kRelease1 + ".zip");
    set.Plain = fs::exists(plainDelta) ? fs::file_size(plainDelta) : 0;
    set.Diff = fs::exists(diffDelta) ? fs::file_size(diffDelta) : set.Plain;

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
    // The timed rebuild covers opening and extracting the delta package, parsing its manifest and
    // rebuilding. It falls back to the plain delta when no diffdelta exists.
    set.Rebuild = Timed([&] {
        const km::TUniqueFd archive(::open(
            fs::exists(diffDelta) ? diffDelta.c_str() : plainDelta.c_str(), O_RDONLY | O_CLOEXEC));
        km::ExtractZipArchive(archive.Get(), unpackedDir, "");
        const qb::TResult<qb::TDeltaManifest> manifest = qb::ParseDeltaManifest(
            *km::ReadWholeFile((unpacked / qb::kDeltaManifestName).string()));
        // When the manifest does not parse, ok becomes false and RebuildFromDelta is not called.
        ok = manifest &&
             qb::RebuildFromDelta(manifest.Value(), "patch", base, unpackedDir, rebuiltDir, 0, {});
    });
    set.Unpack = Timed([&] {
        const km::TUniqueFd archive(::open((out / "patch.zip").c_str(), O_RDONLY | O_CLOEXEC));
        km::ExtractZipArchive(archive.Get(), fullDir, "");
    });
    // The comparison runs after both timings, so it is charged to neither. The && stops reading
    // files once one check has failed.
    for (const std::string& name : programs) {
        ok = ok && km::ReadWholeFile((rebuilt / "patch" / name).string()) ==
                       km::ReadWholeFile((newDir / name).string());
    }
    set.Rebuilt = ok;
    fs::remove_all(root);
    return set;
}

// The label column is 34 characters wide and each cell is right-aligned in 26. A row for two sets
// is therefore 34 + 2 × 27 = 88 characters.
void Row(const char* what, const std::vector<TSet>& sets,
         const std::function<std::string(const TSet&)>& cell) {
    std::printf("%-34s", what);
    for (const TSet& set : sets) {
        std::printf(" %26s", cell(set).c_str());
    }
    std::printf("\n");
}

// Both numbers are always passed, and the format uses only as many as it names. Text beyond 63
// characters is cut off.
std::string Format(const char* format, double a, double b = 0) {
    char text[64];
    std::snprintf(text, sizeof text, format, a, b);
    return text;
}

// For example, 51200 bytes against a bsdiff sum of 102400 gives "50.0 KiB, 0.500".
std::string Size(uintmax_t bytes, uintmax_t bsdiff) {
    return Format("%.1f KiB, %.3f", static_cast<double>(bytes) / 1024.0,
                  static_cast<double>(bytes) / static_cast<double>(bsdiff));
}

}  // namespace

int main(int argc, char** argv) {
    // Arguments come in threes after the program name. Six arguments give argc 7, which passes;
    // five give argc 6, which fails with status 2.
    if (argc < 4 || (argc - 1) % 3 != 0) {
        std::fprintf(stderr, "usage: program_delta_bench LABEL OLD NEW [LABEL OLD NEW ...]\n");
        return 2;
    }
    const char* tmp = std::getenv("TMPDIR");
    const fs::path root = fs::path(tmp != nullptr ? tmp : "/tmp") / "qb-program-delta-bench";
    std::vector<TSet> sets;
    // For argc 7, i takes 1 and then 4. The paths are made absolute because the tools run with
    // root as their working folder.
    for (int i = 1; i + 2 < argc; i += 3) {
        sets.push_back(
            Measure(argv[i], fs::absolute(argv[i + 1]), fs::absolute(argv[i + 2]), root));
    }
    Row("", sets, [](const TSet& s) { return s.Label; });
    Row("programs", sets, [](const TSet& s) {
        return std::to_string(s.Programs) + ", " +
               Format("%.2f MiB", static_cast<double>(s.ProgramBytes) / 1048576.0);
    });
    Row("full package", sets,
        [](const TSet& s) { return Format("%.1f KiB", static_cast<double>(s.Full) / 1024.0); });
    Row("our diffdelta, against bsdiff", sets,
        [](const TSet& s) { return Size(s.Diff, s.Bsdiff); });
    Row("delta for older programs", sets, [](const TSet& s) {
        return s.Plain == 0 ? std::string("none: full package") : Size(s.Plain, s.Bsdiff);
    });
    // Each size is divided by the same set's bsdiff sum, so this row reads 1.000 whenever bsdiff
    // wrote any bytes.
    Row("bsdiff, summed", sets, [](const TSet& s) { return Size(s.Bsdiff, s.Bsdiff); });
    Row("zstd -19 --patch-from, summed", sets,
        [](const TSet& s) { return Size(s.ZstdPatches, s.Bsdiff); });
    Row("publisher, CPU / wall s", sets,
        [](const TSet& s) { return Format("%.2f / %.2f", s.Publisher.Cpu, s.Publisher.Wall); });
    Row("bsdiff, CPU / wall s", sets,
        [](const TSet& s) { return Format("%.2f / %.2f", s.BsdiffTime.Cpu, s.BsdiffTime.Wall); });
    Row("publisher against bsdiff, CPU / wall", sets, [](const TSet& s) {
        return Format("%.2f / %.2f", s.Publisher.Cpu / s.BsdiffTime.Cpu,
                      s.Publisher.Wall / s.BsdiffTime.Wall);
    });
    // The second figure is the peak in KiB × 1024 over the program bytes. For example, 204800 KiB
    // against 50 MiB of programs prints "200 MiB, 4.0 x programs".
    Row("publisher peak memory", sets, [](const TSet& s) {
        return Format(
            "%.0f MiB, %.1f x programs", static_cast<double>(s.PublisherKiB) / 1024.0,
            static_cast<double>(s.PublisherKiB) * 1024.0 / static_cast<double>(s.ProgramBytes));
    });
    Row("rebuild from diffdelta, CPU / wall s", sets,
        [](const TSet& s) { return Format("%.2f / %.2f", s.Rebuild.Cpu, s.Rebuild.Wall); });
    Row("unpack full package, CPU / wall s", sets,
        [](const TSet& s) { return Format("%.2f / %.2f", s.Unpack.Cpu, s.Unpack.Wall); });
    // The whole table prints before any failed rebuild is reported. The exit status is 1 when any
    // set's rebuilt programs differ.
    bool ok = true;
    for (const TSet& set : sets) {
        if (!set.Rebuilt) {
            std::printf("%s: THE REBUILT PROGRAMS DIFFER\n", set.Label.c_str());
            ok = false;
        }
    }
    return ok ? 0 : 1;
}
