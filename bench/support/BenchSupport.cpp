/*
 * Runs external tools, times steps by wall clock and CPU, reads and resets peak memory, waits out
 * ext4 inode reuse after deletions, generates repeatable package content and starts a loopback
 * static file server. Run spawns a program without a shell and waits for it, and the CPU figures
 * depend on that wait, because a child's CPU time is counted only once the child has been reaped.
 * Seconds and Measure both sync before timing. StartStaticServer probes its server with Run and
 * curl, on a port that FreePort can supply.
 */
#include "support/BenchSupport.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <thread>

// Passed to posix_spawnp so that each spawned program inherits this process's environment,
// including variables set with setenv.
extern char** environ;

namespace kmbench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

bool Run(const std::vector<std::string>& args, const fs::path& cwd) {
    // The pointers point into the strings of args, so args must outlive the spawn. The trailing
    // nullptr ends the list, as exec requires.
    std::vector<char*> argv;
    for (const std::string& a : args) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // This glibc extension makes the child change to cwd before exec, and it leaves this process's
    // working folder as it was.
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    // Returns false when the spawn fails, the wait fails, the program is ended by a signal or it
    // exits non-zero. When spawning fails, the short-circuit skips the wait.
    return rc == 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

double Seconds(const std::function<void()>& f) {
    ::sync();
    const auto start = Clock::now();
    f();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

namespace {

double CpuSeconds(int who) {
    rusage usage{};
    ::getrusage(who, &usage);
    const auto seconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Counts self plus children, so a Measure around Run also counts the tool's CPU once Run has
// waited for it.
double CpuSecondsSoFar() {
    return CpuSeconds(RUSAGE_SELF) + CpuSeconds(RUSAGE_CHILDREN);
}

}  // namespace

namespace {

// Whether where lies on an ext2/3/4 file system mounted without a journal:
// the kernel lists a journaled one's device under /proc/fs/jbd2.
bool WithoutJournal(const std::filesystem::path& where) {
    // Any file system whose f_type is not this value returns false at once, as does a failed
    // statfs or stat.
    constexpr long kExtMagic = 0xEF53;
    struct statfs fsInfo {};
    struct stat st {};
    if (::statfs(where.c_str(), &fsInfo) != 0 || fsInfo.f_type != kExtMagic ||
        ::stat(where.c_str(), &st) != 0) {
        return false;
    }
    // The device numbers of the folder's file system lead to its sysfs uevent file. For example,
    // DEVNAME=sda1 leads to a check for /proc/fs/jbd2/sda1-8.
    std::ifstream uevent("/sys/dev/block/" + std::to_string(major(st.st_dev)) + ":" +
                         std::to_string(minor(st.st_dev)) + "/uevent");
    std::string line;
    while (std::getline(uevent, line)) {
        if (line.rfind("DEVNAME=", 0) == 0) {
            return !std::filesystem::exists("/proc/fs/jbd2/" + line.substr(8) + "-8");
        }
    }
    // With no DEVNAME line, or an unreadable uevent file, the folder counts as journaled and no
    // wait happens.
    return false;
}

}  // namespace

void SettleDeletions(const std::filesystem::path& where) {
    // Only an ext file system without a journal waits. The sync first writes the inode table back
    // so the one-minute window applies, and the 61-second sleep lasts one second past it.
    if (!WithoutJournal(where)) {
        return;
    }
    ::sync();
    // The kernel's window is a minute once the inode table is written back.
    std::this_thread::sleep_for(std::chrono::seconds(61));
}

TCost Measure(const std::function<void()>& step) {
    ::sync();
    // The start figures are taken after sync, so the sync's own time is not counted.
    const double cpu = CpuSecondsSoFar();
    const auto start = Clock::now();
    step();
    return {std::chrono::duration<double>(Clock::now() - start).count(), CpuSecondsSoFar() - cpu};
}

// Each minimum is taken on its own, so the result can pair one round's wall time with another
// round's CPU time.
TCost TCost::Best(const TCost& a, const TCost& b) {
    return {std::min(a.Wall, b.Wall), std::min(a.Cpu, b.Cpu)};
}

std::string Ratios(const TCost& ours, const TCost& theirs) {
    char text[64];
    std::snprintf(text, sizeof text, "wall %.2f, CPU %.2f", ours.Wall / theirs.Wall,
                  ours.Cpu / theirs.Cpu);
    return text;
}

long PeakRssKiB() {
    // The VmHWM line holds the peak in kB. strtol skips the spaces after the six-character prefix
    // and stops at the unit. The result is -1 when no such line is found.
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) {
            return std::strtol(line.c_str() + 6, nullptr, 10);
        }
    }
    return -1;
}

void ResetPeakRss() {
    // Resets the high-water mark that PeakRssKiB reads from VmHWM.
    std::ofstream("/proc/self/clear_refs") << "5";
}

void GenerateTree(const fs::path& root, std::size_t totalBytes, int files, uint64_t seed) {
    // All content follows from seed, so equal arguments give identical trees.
    std::mt19937_64 rng(seed);
    std::vector<std::string> words;
    // 4096 words of 2 to 11 lowercase letters, about one in twelve followed by a newline instead
    // of a space.
    for (int i = 0; i < 4096; ++i) {
        std::string w;
        const int len = 2 + static_cast<int>(rng() % 10);
        for (int j = 0; j < len; ++j) {
            w += static_cast<char>('a' + rng() % 26);
        }
        words.push_back(w + (rng() % 12 == 0 ? "\n" : " "));
    }
    // Mixed sizes: most files small, a few large; scaled to the total.
    std::vector<double> weights(static_cast<std::size_t>(files));
    double sum = 0;
    for (double& w : weights) {
        // About 70 % of files get weights 1 to 8, 27 % get 20 to 79 and 3 % get 400 to 1199.
        const auto r = rng() % 100;
        w = r < 70   ? 1 + static_cast<double>(rng() % 8)
            : r < 97 ? 20 + static_cast<double>(rng() % 60)
                     : 400 + static_cast<double>(rng() % 800);
        sum += w;
    }
    std::string buffer;
    for (int i = 0; i < files; ++i) {
        // Files are spread over 40 folders of 7 subfolders each. For example, file 45 goes to
        // dir5/sub3/file45.dat.
        const fs::path file = root / ("dir" + std::to_string(i % 40)) /
                              ("sub" + std::to_string(i % 7)) /
                              ("file" + std::to_string(i) + ".dat");
        fs::create_directories(file.parent_path());
        // Each size is totalBytes times the file's share of all weights, truncated, so the sizes
        // sum to at most totalBytes. For example, weights 4, 40 and 800 with totalBytes 844000
        // give 4000, 40000 and 800000 bytes.
        const auto size = static_cast<std::size_t>(static_cast<double>(totalBytes) *
                                                   weights[static_cast<std::size_t>(i)] / sum);
        buffer.clear();
        while (buffer.size() < size) {
            buffer += words[rng() % words.size()];
        }
        // Words are appended until size is reached and the excess is cut, so each file has exactly
        // size bytes. The buffer is reused from file to file.
        buffer.resize(size);
        std::ofstream(file, std::ios::binary)
            .write(buffer.data(), static_cast<std::streamsize>(size));
    }
}

int FreePort() {
    // The zero-initialised address leaves port 0, so the kernel chooses a free port, which
    // getsockname reads back before the socket is closed.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

pid_t StartStaticServer(const fs::path& root, int port, const std::string& probePath) {
    const std::string portText = std::to_string(port);
    const std::string rootText = root.string();
    const char* argv[] = {"python3",   "-m",          "http.server",    portText.c_str(), "--bind",
                          "127.0.0.1", "--directory", rootText.c_str(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // stdout and stderr of the server go to /dev/null.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    posix_spawnp(&pid, "python3", &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    // Probes with curl up to 100 times, 100 ms apart, so for about 10 s at most. The pid is
    // returned after the first answer or after the last try.
    for (int i = 0; i < 100; ++i) {
        if (Run({"curl", "-sf", "-o", "/dev/null", "http://127.0.0.1:" + portText + probePath},
                root)) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return pid;
}

}  // namespace kmbench
