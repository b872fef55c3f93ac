#pragma once

// Runs the real qbpublish program as a child and collects what it said.

#include <filesystem>
#include <string>
#include <vector>

namespace qbtest {

struct TPublishExit {
    int code = -1;
    std::string out;
    std::string err;
};

// Runs qbpublish with args; its output goes through files in scratch.
TPublishExit RunQbPublish(const std::vector<std::string>& args,
                          const std::filesystem::path& scratch);

}  // namespace qbtest
