// The vendor's field in a simulation: practices take releases in waves and
// report each outcome through a real nginx to its access log; qbpublish
// watch reads that log every simulated 15 minutes and halts what fails.
// Prints how many practices took a bad release (5 % of them fail it) before
// its halt, the halts of good releases (0.3 % fail them), and the watch's
// speed and peak memory over the simulation's log (a million lines and more
// with the defaults), as the qbpublish program reads it.
//
// Usage: field_watch_bench [practices = 10000] [good releases = 100] [seed = 1]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "DescriptorModel.h"
#include "Publisher.h"
#include "Watch.h"
#include "common/crypto/Crypto.h"
#include "common/files/Dir.h"
#include "common/files/FileOps.h"
#include "quorbel/descriptor/Rollout.h"
#include "quorbel/integrity/PublishedTime.h"
#include "quorbel/run/OutcomeReport.h"
#include "support/NginxServer.h"
#include "support/Sandbox.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The project folder below qbdata, also passed to the outcome reports and their paths.
constexpr const char* kProject = "quorbel";
constexpr const char* kWaves = "5@0m,20@1d,50@2d,100@4d";
constexpr int kStepsPerDay = 96;  // a watch every 15 minutes
constexpr int kDays = 5;          // the last wave, and a day more
// Outcome probabilities per practice: 5 % for the bad release and 0.3 % for each good one.
constexpr double kBadFailing = 0.05;
constexpr double kGoodFailing = 0.003;

// One simulated practice. Id is the base64 of a random number; it and the release date pick the
// practice's place in the waves.
struct TPractice {
    std::string Id;
    int Slot = 0;  // the quarter hour of the day its daily run starts in
};

// Sends the report paths to nginx, pipelined over few connections (nginx
// closes one after 1000 requests): the simulation's million reports in
// seconds rather than the product's connection per report.
void SendPipelined(int port, const std::vector<std::string>& paths) {
    // 500 requests per connection keeps each connection under nginx's limit of 1000.
    constexpr size_t kPerConnection = 500;
    for (size_t first = 0; first < paths.size(); first += kPerConnection) {
        const size_t last = std::min(paths.size(), first + kPerConnection);
        std::string requests;
        for (size_t i = first; i < last; ++i) {
            // Only the last request of a batch asks nginx to close, so the read loop below ends at
            // end of file once every response is out.
            requests += "GET " + paths[i] +
                        " HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: " + qb::kReportUserAgent +
                        "\r\n" + (i + 1 == last ? "Connection: close\r\n" : "") + "\r\n";
        }
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // An empty path list never enters the loop, so a step without reports opens no connection.
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            throw std::runtime_error("cannot reach nginx");
        }
        // Loops because write may accept only part of the buffer.
        for (size_t sent = 0; sent < requests.size();) {
            const ssize_t n = ::write(fd, requests.data() + sent, requests.size() - sent);
            if (n <= 0) {
                ::close(fd);
                throw std::runtime_error("nginx stopped reading");
            }
            sent += static_cast<size_t>(n);
        }
        // Reads and discards every response until nginx closes. Each report of the step has then
        // been answered before the watch reads the log.
        char buffer[65536];
        while (::read(fd, buffer, sizeof buffer) > 0) {
        }
        ::close(fd);
    }
}

// HaltStep stays -1 when no halt happens. main prints (HaltStep + 1) * 0.25 hours, so a halt at
// step 3 shows as 1.00 h and no halt as 0.00 h.
struct TReleaseRun {
    int Takers = 0;
    int Failed = 0;
    bool Halted = false;
    int HaltStep = -1;
};

// Every Release call shares one nginx access log, one output folder, one watch state file and one
// signing key. Later releases are therefore watched over a log that still holds the earlier ones.
class TField {
  public:
    TField(int practices, uint64_t seed) : fRandom(seed) {
        if (!fNginx.Available()) {
            throw std::runtime_error("nginx: " + fNginx.Problem());
        }
        // The process id in the folder name keeps concurrent runs apart.
        fWork = fs::temp_directory_path() / ("field-bench-" + std::to_string(::getpid()));
        fs::create_directories(fWork / "source/patch");
        kmtest::WriteTextFile(fWork / "source/patch/app.bin", "v1");
        fOut = (fWork / "qbdata" / kProject).string();
        // Each practice gets a uniform quarter hour of the day, 0 to 95.
        std::uniform_int_distribution<int> slot(0, kStepsPerDay - 1);
        for (int i = 0; i < practices; ++i) {
            // In a braced initializer the Id draw comes before the slot draw, so the same seed
            // gives the same practices.
            fPractices.push_back({km::EncodeBase64(std::to_string(fRandom())), slot(fRandom)});
        }
        // Practices grouped by slot, so a step visits only those whose daily run falls in its
        // quarter hour.
        fSlots.resize(kStepsPerDay);
        for (size_t i = 0; i < fPractices.size(); ++i) {
            fSlots[static_cast<size_t>(fPractices[i].Slot)].push_back(i);
        }
    }
    ~TField() {
        // The error_code overload keeps the destructor from throwing.
        std::error_code ec;
        fs::remove_all(fWork, ec);
    }

    const fs::path& Work() const { return fWork; }
    const std::string& Out() const { return fOut; }
    fs::path Log() const { return fNginx.AccessLogPath(); }
    int Practices() const { return static_cast<int>(fPractices.size()); }

    // One release of patch, published at day start: its waves run, the
    // practices take it and report, and the watch looks every step.
    TReleaseRun Release(const std::string& date, int day, double failing, bool productReports) {
        // Day 0 for the bad release and day 10 * i for good release i. For example, G3 starts on
        // day 30, later than G2's five simulated days.
        const std::string start = qb::PublishedTimeOf(std::chrono::sys_seconds(
            std::chrono::sys_days(std::chrono::year(2027) / 1 / 1) + std::chrono::days(day)));
        qb::TRollout rollout{true, false, start, *qb::ParseWaves(kWaves)};
        qbpublish::TPublishOptions publish;
        publish.SourceDir = (fWork / "source").string();
        publish.OutDir = fOut;
        publish.Date = date;
        // The patch type gets the release's own date, and the practices' places are computed from
        // that same date.
        publish.TypeDates["patch"] = date;
        publish.SignKeyPem = fKey.Pem();
        publish.Rollouts["patch"] = rollout;
        publish.KeepUnchanged = false;
        qbpublish::Publish(publish);

        TReleaseRun run;
        // Each practice takes a given release at most once.
        std::vector<bool> taken(fPractices.size(), false);
        std::bernoulli_distribution fails(failing);
        const km::TDir dir = km::TDir::Open(fWork.string());
        // At most 5 * 96 = 480 steps, ending at the step whose watch halts the release.
        for (int step = 0; step < kDays * kStepsPerDay && !run.Halted; ++step) {
            // Step 96 is exactly one day after the start.
            const std::string now = qb::PublishedTimeOf(qb::PublishedTimePoint(start) +
                                                        std::chrono::minutes(15) * step);
            std::vector<std::string> paths;
            // step % 96 returns to a slot once a day, so a practice whose wave is not yet due is
            // asked again the next day.
            for (const size_t i : fSlots[static_cast<size_t>(step % kStepsPerDay)]) {
                if (taken[i]) {
                    continue;
                }
                const int place = qb::PracticePlace(fPractices[i].Id, "patch", date);
                if (!qb::WaveStateAt(rollout, place, now).Due) {
                    continue;
                }
                taken[i] = true;
                ++run.Takers;
                // Outcomes come from the same generator as the practices, so they depend on the
                // seed and on the order of the steps.
                const bool failed = fails(fRandom);
                run.Failed += failed ? 1 : 0;
                // Failures alternate by the running count: the first (Failed = 1) reports
                // rolled-back, the second failed, and so on.
                const qb::TOutcomeReport report{
                    "patch", date,
                    failed ? (run.Failed % 2 ? "rolled-back" : "failed") : "installed", place};
                // The bad release goes through the product's own report sender, one request at a
                // time. The good releases only collect paths for SendPipelined.
                if (productReports) {
                    qb::SendOutcomeReport(qb::RealWorld().Fetcher, dir, {}, fNginx.HttpBase(),
                                          kProject, report);
                } else {
                    // The empty base yields just the path, which SendPipelined puts in its request
                    // lines.
                    paths.push_back(qb::OutcomeReportUrl("", kProject, report));
                }
            }
            SendPipelined(fNginx.HttpPort(), paths);
            qbpublish::TWatchOptions watch;
            watch.OutDir = fOut;
            watch.Logs = {Log().string()};
            watch.StateFile = (fWork / "watch.json").string();
            watch.SignKeyPem = fKey.Pem();
            // Runs once per step, keeping its state in watch.json across steps and releases.
            qbpublish::Watch(watch);
            // The halt is read back from the descriptor that the watch wrote to the output folder.
            const std::optional<std::string> bytes = km::ReadWholeFile(fOut + "/configinfo.xml");
            const qbpublish::TDescriptorModel model = qbpublish::ReadDescriptorModel(*bytes);
            if (model.Find("patch")->Rollout.Halted) {
                run.Halted = true;
                run.HaltStep = step;
            }
        }
        return run;
    }

  private:
    // Constructed first among the members, before the constructor body checks it. The combined log
    // format is the one the watch reads.
    kmtest::NginxServer fNginx{kmtest::TNginxOptions{.CombinedLog = true}};
    std::mt19937_64 fRandom;
    fs::path fWork;
    std::string fOut;
    std::vector<TPractice> fPractices;
    std::vector<std::vector<size_t>> fSlots;
    // One key signs every publish and watch of this field.
    const km::TEd25519Key fKey = km::TEd25519Key::Generate();
};

// The qbpublish program's watch over log from a fresh state: seconds and
// peak memory (KiB) of the child.
std::pair<double, long> WatchProgram(const fs::path& work, const std::string& out,
                                     const fs::path& log) {
    // A fresh key and a new state file make the program start as if it had never read the log.
    const km::TEd25519Key key = km::TEd25519Key::Generate();
    const std::string keyFile = (work / "speed.pem").string();
    kmtest::WriteTextFile(keyFile, key.Pem());
    // The minimum of 9999 reports lies far above the 20 that main's printed rule names.
    const std::vector<std::string> args = {QBPUBLISH_PATH,
                                           "watch",
                                           out,
                                           "--log",
                                           log,
                                           "--state",
                                           (work / "speed-state.json").string(),
                                           "--sign-key",
                                           keyFile,
                                           "--quiet",
                                           "--min-reports",
                                           "9999"};
    // The pointers stay valid because args outlives the spawn.
    std::vector<char*> argv;
    for (const std::string& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    // The time includes starting the child process, not only reading the log.
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = -1;
    if (posix_spawn(&pid, QBPUBLISH_PATH, nullptr, nullptr, argv.data(), nullptr) != 0) {
        throw std::runtime_error("cannot start qbpublish");
    }
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw std::runtime_error("qbpublish watch failed");
    }
    return {seconds, usage.ru_maxrss};
}

// Counts newline bytes, so a last line without a newline is not counted.
int64_t CountLines(const fs::path& file) {
    FILE* in = std::fopen(file.c_str(), "r");
    int64_t lines = 0;
    for (int c = std::fgetc(in); c != EOF; c = std::fgetc(in)) {
        lines += c == '\n' ? 1 : 0;
    }
    std::fclose(in);
    return lines;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const int practices = argc > 1 ? std::atoi(argv[1]) : 10000;
        const int good = argc > 2 ? std::atoi(argv[2]) : 100;
        const uint64_t seed = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 1;
        TField field(practices, seed);
        std::printf(
            "%d practices, waves %s, a watch every 15 minutes (halt above 2 %%, at least "
            "20 reports and 5 failures)\n",
            practices, kWaves);
        const TReleaseRun bad = field.Release("B1", 0, kBadFailing, true);
        // The printed first-wave size; for 10000 practices, 10000 * 5 / 100 = 500.
        const int firstWave = practices * 5 / 100;
        std::printf(
            "bad release (%.1f %% fail): %s after %.2f h; %d practices took it (%.2f %% of "
            "all, first wave %d), %d of them failed\n",
            kBadFailing * 100, bad.Halted ? "halted" : "NOT HALTED", (bad.HaltStep + 1) * 0.25,
            bad.Takers, 100.0 * bad.Takers / practices, firstWave, bad.Failed);
        int falseHalts = 0;
        int64_t goodTakers = 0;
        for (int i = 1; i <= good; ++i) {
            const TReleaseRun run =
                field.Release("G" + std::to_string(i), 10 * i, kGoodFailing, false);
            goodTakers += run.Takers;
            if (run.Halted) {
                ++falseHalts;
                std::printf("good release G%d halted after %.2f h (%d took it, %d failed)\n", i,
                            (run.HaltStep + 1) * 0.25, run.Takers, run.Failed);
            }
        }
        std::printf("good releases (%.1f %% fail): %d of %d halted; %lld practices took them\n",
                    kGoodFailing * 100, falseHalts, good, static_cast<long long>(goodTakers));
        // Counted before the program's watch reads the same log of every release.
        const int64_t lines = CountLines(field.Log());
        // The program reads the whole log accumulated by the bad release and all the good ones.
        const auto [seconds, kib] = WatchProgram(field.Work(), field.Out(), field.Log());
        std::printf(
            "qbpublish watch over the log: %lld lines (%.1f MiB) in %.3f s: %.0f lines/s, "
            "peak RSS %.1f MiB\n",
            static_cast<long long>(lines), fs::file_size(field.Log()) / 1048576.0, seconds,
            lines / seconds, kib / 1024.0);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "field_watch_bench: %s\n", e.what());
        return 1;
    }
}
