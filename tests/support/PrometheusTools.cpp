/*
 * Starts a node exporter on a free loopback port with only its textfile collector enabled, and
 * reads /metrics from it over HTTP. Separately runs promtool check metrics, with the file on
 * standard input and its combined output captured in a temporary file. The exporter runs under a
 * ServerProcess, which owns the child process. Construction leaves either a running process or, in
 * fProblem, the reason there is none.
 */
#include "support/PrometheusTools.h"

#include <fcntl.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "common/base/SystemAccount.h"
#include "support/NginxServer.h"
#include "support/Sandbox.h"

extern char** environ;

namespace kmtest {
namespace {

namespace fs = std::filesystem;

constexpr const char* kNodeExporter = "/usr/bin/prometheus-node-exporter";
constexpr const char* kPromtool = "/usr/bin/promtool";
constexpr const char* kAccount = "prometheus";

}  // namespace

NodeExporter::NodeExporter(const fs::path& textfileFolder) {
    if (!fs::exists(kNodeExporter)) {
        fProblem = "prometheus-node-exporter is not installed";
        return;
    }
    fPort = FreeLoopbackPort();
    std::vector<std::string> args;
    // As root with that account present, setpriv becomes args[0] and drops to it before running
    // the exporter. Otherwise the exporter runs as the test's own user.
    if (::geteuid() == 0 && km::AccountNamed(kAccount)) {
        args = {"setpriv", std::string("--reuid=") + kAccount, std::string("--regid=") + kAccount,
                "--clear-groups", "--"};
    }
    args.insert(args.end(),
                {kNodeExporter, "--web.listen-address=127.0.0.1:" + std::to_string(fPort),
                 "--log.level=error", "--collector.disable-defaults", "--collector.textfile",
                 "--collector.textfile.directory=" + textfileFolder.string()});
    // Start waits up to 30 seconds for the port to accept. On failure its message goes to fProblem
    // and the process is already gone. The 5 seconds is the grace time Stop gives SIGTERM before
    // SIGKILL.
    fProblem = fProcess.Start(
        "prometheus-node-exporter", args, {fPort}, std::chrono::seconds(30),
        [] { return std::string("see its lines on standard error"); }, std::chrono::seconds(5));
}

std::string NodeExporter::Scrape() const {
    httplib::Client client("127.0.0.1", fPort);
    client.set_connection_timeout(std::chrono::seconds(10));
    client.set_read_timeout(std::chrono::seconds(10));
    const httplib::Result result = client.Get("/metrics");
    // A connection failure, a timeout or any status but 200 all give an empty string, the same as
    // an empty body.
    return result && result->status == 200 ? result->body : std::string();
}

std::optional<std::string> PromtoolCheckMetrics(const fs::path& file) {
    if (!fs::exists(kPromtool)) {
        return std::nullopt;
    }
    const TempDir dir;
    const std::string said = dir / "said";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // promtool reads the metrics from descriptor 0. Descriptor 1 is opened on said and then
    // duplicated onto 2, so the captured text holds both standard output and standard error.
    posix_spawn_file_actions_addopen(&actions, 0, file.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, said.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<char*> argv{const_cast<char*>(kPromtool), const_cast<char*>("check"),
                            const_cast<char*>("metrics"), nullptr};
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, kPromtool, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        return "promtool did not start";
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    int status = 0;
    // Polls every 20 ms instead of blocking, so a hung promtool can be killed at the deadline. The
    // blocking waitpid after the kill reaps it.
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return "promtool did not end within 30 seconds";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Only a normal exit with code 0 passes; death by a signal or a nonzero code returns the
    // captured output.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        return std::string();
    }
    const std::string text = ReadTextFile(said);
    return text.empty() ? "promtool failed without a word" : text;
}

}  // namespace kmtest
