/*
 * Works out the project a run request names and that project's folder on the configuration server.
 */
#include "quorbel/model/RunRequest.h"

namespace qb {

// Outside installer mode, or when Project is empty, the default project is used.
std::string ProjectOf(const TRunRequest& request) {
    return request.InstallerMode && !request.Project.empty() ? request.Project
                                                             : std::string(kDefaultProjectName);
}

std::string ConfigServerPath(const std::string& root, const std::string& projectName) {
    return root + "/qbdata/" + projectName + "/";
}

}  // namespace qb
