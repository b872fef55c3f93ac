#pragma once

// A real squid for the tests: a forwarding proxy started on a free loopback
// port with a configuration made at test time (no cache; with a user and
// password when asked, checked by squid's own helper), stopped when the
// object goes.

#include <sys/types.h>

#include <filesystem>
#include <string>

#include "support/ServerProcess.h"

namespace kmtest {

struct TSquidOptions {
    // When set, the proxy asks for Basic credentials "user:password".
    std::string Credentials;
};

class SquidProxy {
  public:
    explicit SquidProxy(TSquidOptions options = {});
    ~SquidProxy();
    SquidProxy(const SquidProxy&) = delete;
    SquidProxy& operator=(const SquidProxy&) = delete;

    bool Available() const { return fProcess.Running(); }
    // Why it could not be started.
    const std::string& Problem() const { return fProblem; }
    // "http://127.0.0.1:<port>".
    std::string Url() const;
    // squid's access log: a line per request, with its URL and status.
    std::string AccessLog() const;

  private:
    std::filesystem::path fDir;
    int fPort = 0;
    std::string fProblem;
    ServerProcess fProcess;
};

}  // namespace kmtest
