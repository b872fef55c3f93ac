#pragma once

// Runs the real qbupdate program as a child, with a deadline.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace qbtest {

struct TExit {
    int code = -1;
    std::string out;
    std::string err;
};

// Runs qbupdate with args in this process's environment; a run that outlives
// the deadline is killed and fails the test. signalAfter > 0: SIGTERM that
// long after the start.
TExit RunQbUpdate(const std::vector<std::string>& args,
                  std::chrono::milliseconds signalAfter = std::chrono::milliseconds(0));

// RunQbUpdate with its standard output named as the journal's stream
// (JOURNAL_STREAM), as a service's is.
TExit RunQbUpdateInJournal(const std::vector<std::string>& args);

// RunQbUpdate with its standard output a pipe nobody reads (qbupdate | head
// -1 once head has gone): every write to it fails.
TExit RunQbUpdateIntoClosedPipe(const std::vector<std::string>& args);

// RunQbUpdate as the account uid with the group gid alone (the caller is
// root); the environment is this process's.
TExit RunQbUpdateAs(uid_t uid, gid_t gid, const std::vector<std::string>& args);

// Runs qbupdate on a workstation: its own installation folder ("install",
// first holding app.bin "v1"), machine hive and temporary folder below root,
// and the data folder data (its configuration folder first holding
// dev/d.txt "old", made by the first workstation that shares it); the
// machine hive gets InstallDir, DatabaseDir and values when the workstation
// is made, on first use.
TExit RunOnWorkstation(const std::filesystem::path& root, const std::filesystem::path& data,
                       const std::vector<std::string>& args,
                       const std::vector<std::pair<std::string, std::string>>& values = {});

// qbupdate's JSON output (a run's, --check's, --status's) parsed; a failed
// assertion and an empty object where it is no JSON.
nlohmann::json JsonOf(const std::string& out);

// The object of type in such output ("types" array), an empty object where
// there is none.
nlohmann::json TypeIn(const std::string& out, const std::string& type);

// One field of type's object as text ("" where there is none; numbers and
// booleans as their JSON text).
std::string FieldOf(const std::string& out, const std::string& type, const std::string& field);

}  // namespace qbtest
