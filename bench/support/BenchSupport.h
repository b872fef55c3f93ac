#pragma once

// What the benchmarks share: running a reference tool, timing a step, peak
// memory, and generated package content.

#include <sys/types.h>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace kmbench {

// Runs a program (no shell) in folder cwd and waits for it; true when it
// exited with 0.
bool Run(const std::vector<std::string>& args, const std::filesystem::path& cwd);

// The wall-clock seconds a step takes. Runs sync first, so that the write-back
// of one step does not land in the next.
double Seconds(const std::function<void()>& step);

// What a step took: wall-clock seconds, and CPU seconds (user and system)
// of this process's threads and of the child processes it waited for
// (their children included), which a shared machine does not inflate as it
// does the wall clock. Runs sync first, as Seconds does.
struct TCost {
    double Wall = 0;
    double Cpu = 0;
    TCost operator+(const TCost& other) const { return {Wall + other.Wall, Cpu + other.Cpu}; }
    // The lower of each figure.
    static TCost Best(const TCost& a, const TCost& b);
};
TCost Measure(const std::function<void()>& step);

// Waits, after a sync, until the inodes deleted so far below where no longer
// slow down making files there: ext4 without a journal looks at every inode
// freed in the last minute (five, while its table is not yet written back)
// before it reuses one, so a step right after a mass deletion spends most of
// its CPU in that search. A run in the field does not follow a deletion of
// thousands of files by seconds; a benchmark that resets its data does.
// Returns at once on any other file system (a journaled ext4, tmpfs).
void SettleDeletions(const std::filesystem::path& where);

// "ours / theirs" of both figures, e.g. "wall 0.41, CPU 0.38".
std::string Ratios(const TCost& ours, const TCost& theirs);

// Peak resident memory of this process in KiB since the last reset.
long PeakRssKiB();
void ResetPeakRss();

// A free loopback port (free when asked).
int FreePort();

// Starts python3's static file server on 127.0.0.1:port for the folder root
// and waits until it answers probePath; the server's process id.
pid_t StartStaticServer(const std::filesystem::path& root, int port, const std::string& probePath);

// Text-like files of mixed sizes (most small, a few large) that deflate about
// as well as real package files, totalBytes in all, spread over folders.
void GenerateTree(const std::filesystem::path& root, std::size_t totalBytes, int files,
                  uint64_t seed = 42);

}  // namespace kmbench
