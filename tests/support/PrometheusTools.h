#pragma once

// Debian's Prometheus tools for the tests: a real prometheus-node-exporter
// with nothing but its textfile collector, reading one folder, on a free
// loopback port, as the package's unit runs it (the prometheus account,
// where the test runs as root and that account exists); and promtool's
// check of a metrics file.

#include <filesystem>
#include <optional>
#include <string>

#include "support/ServerProcess.h"

namespace kmtest {

class NodeExporter {
  public:
    explicit NodeExporter(const std::filesystem::path& textfileFolder);
    ~NodeExporter() = default;
    NodeExporter(const NodeExporter&) = delete;
    NodeExporter& operator=(const NodeExporter&) = delete;

    bool Available() const { return fProcess.Running(); }
    // Why it could not be started.
    const std::string& Problem() const { return fProblem; }
    // What it serves at /metrics now (the collector reads the folder at
    // every scrape); "" when it did not answer within 10 seconds.
    std::string Scrape() const;

  private:
    int fPort = 0;
    std::string fProblem;
    ServerProcess fProcess;
};

// promtool check metrics on file's text: "" when it passes, what promtool
// said when it does not; nothing when promtool is not installed. A promtool
// that has not ended after 30 seconds is killed and counts as failed.
std::optional<std::string> PromtoolCheckMetrics(const std::filesystem::path& file);

}  // namespace kmtest
