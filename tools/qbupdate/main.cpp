// qbupdate: the online update without a window, for administrators and
// timers. The same engine, installer mode, project, server root, settings
// store, lock and codes as the window; see --help for the exit codes. The
// run goes on this program's main thread.

#include <string>
#include <vector>

#include "Command.h"

int main(int argc, char** argv) {
    return qbupdate::RunCommand(std::vector<std::string>(argv + 1, argv + argc));
}
