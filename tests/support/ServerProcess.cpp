/*
 * Spawns a server program and polls its loopback ports until all of them accept. Start keeps the
 * pid, which Stop and the destructor use to end the program. The grace time used is the one given
 * to the most recent Start.
 */
#include "support/ServerProcess.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

extern char** environ;

namespace kmtest {

// Connects and closes at once; a socket that cannot be created counts as not accepting.
bool Accepts(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok =
        fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (fd >= 0) {
        ::close(fd);
    }
    return ok;
}

std::string ServerProcess::Start(const std::string& name, const std::vector<std::string>& args,
                                 const std::vector<int>& ports, std::chrono::seconds limit,
                                 const std::function<std::string()>& log,
                                 std::chrono::seconds grace) {
    fGrace = grace;
    std::vector<char*> argv;
    for (const std::string& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    // argv points into args, which stay alive for this call; posix_spawnp searches PATH for
    // args[0].
    if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
        return name + " is not installed";
    }
    fPid = pid;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // With an empty ports list, all_of is true at once and Start returns "" as soon as the spawn
    // succeeds.
    while (!std::all_of(ports.begin(), ports.end(), Accepts)) {
        int status = 0;
        // Gives up when the child has exited (this waitpid reaps it) or the deadline has passed.
        // log() is read before any kill.
        if (::waitpid(fPid, &status, WNOHANG) == fPid ||
            std::chrono::steady_clock::now() > deadline) {
            const std::string why = name + " did not start: " + log();
            // If the child was already reaped above, this waitpid does not return 0, so no signal
            // is sent to that pid.
            if (::waitpid(fPid, &status, WNOHANG) == 0) {
                ::kill(fPid, SIGKILL);
                ::waitpid(fPid, &status, 0);
            }
            fPid = -1;
            return why;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return {};
}

void ServerProcess::Stop() {
    // Does nothing when never started or already stopped, so the destructor after an explicit Stop
    // is harmless.
    if (fPid <= 0) {
        return;
    }
    ::kill(fPid, SIGTERM);
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + fGrace;
    // Polls every 10 ms for up to fGrace after SIGTERM, then kills the program and reaps it with a
    // blocking wait.
    while (::waitpid(fPid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(fPid, SIGKILL);
            ::waitpid(fPid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    fPid = -1;
}

}  // namespace kmtest
