// qbpublish: writes the project folder of a configuration server from a
// folder per update type, checks one, and makes and shows signing keys.

#include <string>
#include <vector>

#include "Command.h"

int main(int argc, char** argv) {
    return qbpublish::RunCommand(std::vector<std::string>(argv + 1, argv + argc));
}
