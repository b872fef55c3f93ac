#pragma once

// A server program a test starts on loopback ports (nginx, squid) and ends
// when it goes.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace kmtest {

// Whether something accepts connections on 127.0.0.1:port.
bool Accepts(int port);

class ServerProcess {
  public:
    ServerProcess() = default;
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;
    ~ServerProcess() { Stop(); }

    // Starts args (args[0] searched in PATH) and waits until every port
    // accepts, the program ends, or the limit passes. "" when it serves;
    // otherwise why not, in name's words and what log (the program's log
    // file) says, and the program is gone.
    std::string Start(const std::string& name, const std::vector<std::string>& args,
                      const std::vector<int>& ports, std::chrono::seconds limit,
                      const std::function<std::string()>& log, std::chrono::seconds grace);

    bool Running() const { return fPid > 0; }
    // Ends the program: SIGTERM, then SIGKILL after the grace time.
    void Stop();

  private:
    pid_t fPid = -1;
    std::chrono::seconds fGrace{10};
};

}  // namespace kmtest
