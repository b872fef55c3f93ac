#pragma once

// The commands that look at the field: status and watch.

#include <string>
#include <vector>

namespace qbpublish {

// "status OUT [--json]" and "watch OUT --log FILE ...": args[0] is the
// command's name; the exit code. usage is said with a wrong command line.
int StatusCommand(const std::vector<std::string>& args, const char* usage);
int WatchCommand(const std::vector<std::string>& args, const char* usage);

}  // namespace qbpublish
