/*
 * Runs the real qbupdate as a child process and returns its exit code with what it wrote to
 * standard output and error; the remaining helpers read a type's entry out of the JSON it printed.
 * RunChild forks, sends the child's output to temporary files (or to a pipe with no reader), can
 * switch the child to another account, and executes QBUPDATE_PATH. Meanwhile the parent polls for
 * the child's end, may send SIGTERM after a delay, and kills it at a deadline. RunOnWorkstation
 * sets up a workstation's folders and registry values on its first call. JsonOf, TypeIn and
 * FieldOf give empty values rather than throwing on output they cannot use.
 */
#include "QbUpdateRunner.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <thread>

#include "common/registry/KmRegistry.h"
#include "quorbel/model/Product.h"
#include "support/FileTree.h"
#include "support/Sandbox.h"

namespace qbtest {
namespace {

namespace fs = std::filesystem;

// Past this much polling the child is killed with SIGKILL and the test is marked failed.
constexpr auto kDeadline = std::chrono::seconds(60);

}  // namespace

namespace {

enum class TStdout { File, Journal, ClosedPipe };

TExit RunChild(const std::vector<std::string>& args, std::chrono::milliseconds signalAfter,
               std::optional<std::pair<uid_t, gid_t>> account, TStdout kind = TStdout::File) {
    // The name depends only on the test process's pid, so successive runs reuse it; each run
    // removes both files before it returns.
    const fs::path out = fs::temp_directory_path() / ("qbupdate-out-" + std::to_string(getpid()));
    const fs::path err = out.string() + ".err";
    const bool journalStream = kind == TStdout::Journal;
    int pipeEnds[2] = {-1, -1};
    // The pipe is made before the fork so that the child inherits both of its ends.
    if (kind == TStdout::ClosedPipe && ::pipe(pipeEnds) != 0) {
        ADD_FAILURE() << "no pipe";
        return {};
    }
    const pid_t child = ::fork();
    if (child == 0) {
        // The output file is created in every mode, so the parent can read and remove it even when
        // standard output goes to the pipe.
        int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (kind == TStdout::ClosedPipe) {
            // Nobody reads: the first write raises SIGPIPE.
            ::close(pipeEnds[0]);
            o = pipeEnds[1];
        }
        const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(o, 1);
        ::dup2(e, 2);
        struct stat st {};
        if (journalStream && ::fstat(1, &st) == 0) {
            // As systemd names a service's standard output when it is the
            // journal's stream.
            const std::string stream = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
            ::setenv("JOURNAL_STREAM", stream.c_str(), 1);
        }
        if (account) {
            const gid_t group = account->second;
            // Groups go first and the uid last, because once setuid gives up root the process can
            // no longer change its groups. Exit code 126 tells a failed account switch apart from
            // a failed exec (127).
            if (::setgroups(1, &group) != 0 || ::setgid(group) != 0 ||
                ::setuid(account->first) != 0) {
                ::_exit(126);
            }
        }
        std::vector<char*> argv{const_cast<char*>(QBUPDATE_PATH)};
        for (const std::string& arg : args) {
            argv.push_back(const_cast<char*>(arg.c_str()));
        }
        argv.push_back(nullptr);
        ::execv(QBUPDATE_PATH, argv.data());
        ::_exit(127);
    }
    // With its read end closed here as well as in the child, the pipe has no reader left anywhere.
    if (kind == TStdout::ClosedPipe) {
        ::close(pipeEnds[0]);
        ::close(pipeEnds[1]);
    }
    const auto start = std::chrono::steady_clock::now();
    bool signalled = false;
    int status = 0;
    // WNOHANG makes this loop a poll every 10 ms instead of a blocking wait, so the parent can
    // send signals and enforce the deadline.
    while (::waitpid(child, &status, WNOHANG) == 0) {
        const auto elapsed = std::chrono::steady_clock::now() - start;
        // A zero signalAfter means no SIGTERM at all; otherwise SIGTERM is sent only once.
        if (signalAfter.count() > 0 && !signalled && elapsed >= signalAfter) {
            ::kill(child, SIGTERM);
            signalled = true;
        }
        if (elapsed > kDeadline) {
            ADD_FAILURE() << "qbupdate did not end within the deadline";
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    TExit result;
    // A child ended by a signal, such as SIGPIPE or the deadline's SIGKILL, reports code -1.
    result.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.out = kmtest::ReadTextFile(out);
    result.err = kmtest::ReadTextFile(err);
    fs::remove(out);
    fs::remove(err);
    return result;
}

}  // namespace

TExit RunQbUpdate(const std::vector<std::string>& args, std::chrono::milliseconds signalAfter) {
    return RunChild(args, signalAfter, std::nullopt);
}

TExit RunQbUpdateInJournal(const std::vector<std::string>& args) {
    return RunChild(args, std::chrono::milliseconds(0), std::nullopt, TStdout::Journal);
}

TExit RunQbUpdateIntoClosedPipe(const std::vector<std::string>& args) {
    return RunChild(args, std::chrono::milliseconds(0), std::nullopt, TStdout::ClosedPipe);
}

TExit RunQbUpdateAs(uid_t uid, gid_t gid, const std::vector<std::string>& args) {
    return RunChild(args, std::chrono::milliseconds(0), std::pair{uid, gid});
}

TExit RunOnWorkstation(const fs::path& root, const fs::path& data,
                       const std::vector<std::string>& args,
                       const std::vector<std::pair<std::string, std::string>>& values) {
    // Each workstation has its own registry and temporary folder, while data is the folder that
    // all of them share.
    const kmtest::ScopedEnv registry("KM_REGISTRY_DIR", (root / "registry").string());
    const kmtest::ScopedEnv tmp("TMPDIR", (root / "tmp").string());
    // Setup happens only when root does not exist yet, so values passed on a later call for the
    // same station are never written.
    if (!fs::exists(root)) {
        kmtest::MakeTree(root / "install", {{"app.bin", "v1"}});
        fs::create_directories(root / "tmp");
        // The practice's shared folder is made once, by its first
        // workstation.
        if (!fs::exists(data / "config")) {
            kmtest::MakeTree(data / "config", {{"dev/d.txt", "old"}});
        }
        EXPECT_TRUE(
            km::WriteRegString("InstallDir", (root / "install").string(), qb::kProductRegistryKey));
        EXPECT_TRUE(km::WriteRegString("DatabaseDir", data.string(), qb::kProductRegistryKey));
        for (const auto& [name, value] : values) {
            EXPECT_TRUE(km::WriteRegString(name, value, qb::kProductRegistryKey));
        }
    }
    return RunQbUpdate(args);
}

nlohmann::json JsonOf(const std::string& out) {
    // With exceptions turned off, bad input yields a discarded value, which fails the object check
    // and becomes an empty object.
    nlohmann::json json = nlohmann::json::parse(out, nullptr, false);
    if (!json.is_object()) {
        ADD_FAILURE() << "not a JSON object: " << out;
        return nlohmann::json::object();
    }
    return json;
}

// Returns the first entry whose "type" matches, or an empty object when there is none.
nlohmann::json TypeIn(const std::string& out, const std::string& type) {
    const nlohmann::json json = JsonOf(out);
    if (json.contains("types") && json["types"].is_array()) {
        for (const nlohmann::json& item : json["types"]) {
            if (item.value("type", "") == type) {
                return item;
            }
        }
    }
    return nlohmann::json::object();
}

std::string FieldOf(const std::string& out, const std::string& type, const std::string& field) {
    const nlohmann::json item = TypeIn(out, type);
    if (!item.contains(field) || item[field].is_null()) {
        return {};
    }
    // A field that is not a string comes back as its JSON text, e.g. the number 37 as "37" and
    // true as "true".
    return item[field].is_string() ? item[field].get<std::string>() : item[field].dump();
}

}  // namespace qbtest
