/*
 * Loads, saves and locates the JSON state that one watch run passes to the next, and holds the
 * lock that keeps runs apart. LoadWatchState turns a file that ReadWholeFile cannot give into an
 * empty state, and a malformed file or one of another version into EPublishError. SaveWatchState
 * writes the same fields back through ReplaceFile with mode 0600. DefaultWatchStateFile names the
 * file after the project and a hash of the normalized output folder, and TWatchLock tries a
 * non-blocking flock on a sibling ".lock" file and keeps its descriptor for as long as the object
 * lives.
 */
#include "WatchState.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "PublishError.h"
#include "StagedFile.h"
#include "common/crypto/Crypto.h"
#include "common/files/FileOps.h"

namespace qbpublish {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Written into every state and required on load: a file with any other number is refused rather
// than guessed at.
constexpr int kStateVersion = 1;

}  // namespace

TWatchState LoadWatchState(const std::string& file) {
    TWatchState state;
    // When ReadWholeFile gives nothing, the default state is returned: no project, log positions,
    // counts or halts.
    const std::optional<std::string> text = km::ReadWholeFile(file);
    if (!text) {
        return state;
    }
    try {
        const json doc = json::parse(*text);
        // A missing key makes at() raise json::exception, which the catch below rewraps; this
        // EPublishError is not a json::exception and passes the catch unchanged.
        if (doc.at("version").get<int>() != kStateVersion) {
            throw EPublishError("The watch state " + file + " has another version");
        }
        state.Project = doc.at("project").get<std::string>();
        for (const json& log : doc.at("logs")) {
            state.Logs.push_back({log.at("device").get<uint64_t>(), log.at("inode").get<uint64_t>(),
                                  log.at("offset").get<int64_t>(),
                                  log.at("headBytes").get<int64_t>(),
                                  log.at("head").get<std::string>()});
        }
        for (const json& release : doc.at("releases")) {
            TReleaseCounts counts;
            const json& waves = release.at("waves");
            // Reads at most as many waves as counts.Waves holds and as the file has, so extra
            // waves in the file are ignored and absent ones keep their initial counts; a wave
            // shorter than expected raises through at().
            for (size_t wave = 0; wave < counts.Waves.size() && wave < waves.size(); ++wave) {
                for (size_t outcome = 0; outcome < counts.Waves[wave].size(); ++outcome) {
                    counts.Waves[wave][outcome] = waves.at(wave).at(outcome).get<int64_t>();
                }
            }
            // The key is the (type, date) pair; a pair repeated later in the file replaces the
            // earlier counts.
            state.Releases[{release.at("type").get<std::string>(),
                            release.at("date").get<std::string>()}] = counts;
        }
        for (const json& halted : doc.at("halted")) {
            state.Halted.insert(halted.get<std::string>());
        }
    } catch (const json::exception& e) {
        throw EPublishError("The watch state " + file + " is not one: " + e.what());
    }
    return state;
}

void SaveWatchState(const std::string& file, const TWatchState& state) {
    json doc;
    doc["version"] = kStateVersion;
    doc["project"] = state.Project;
    doc["logs"] = json::array();
    for (const TLogPosition& log : state.Logs) {
        doc["logs"].push_back({{"device", log.Device},
                               {"inode", log.Inode},
                               {"offset", log.Offset},
                               {"headBytes", log.HeadBytes},
                               {"head", log.Head}});
    }
    doc["releases"] = json::array();
    for (const auto& [release, counts] : state.Releases) {
        doc["releases"].push_back(
            {{"type", release.first}, {"date", release.second}, {"waves", counts.Waves}});
    }
    doc["halted"] = state.Halted;
    // One-space indentation and a final newline; the field names match those LoadWatchState reads
    // back.
    ReplaceFile(file, doc.dump(1) + "\n", 0600);
}

std::string DefaultWatchStateFile(const std::string& out, const std::string& project) {
    const char* stateHome = std::getenv("XDG_STATE_HOME");
    const char* home = std::getenv("HOME");
    fs::path base;
    // Only absolute paths are used: a relative XDG_STATE_HOME falls back to HOME, and a relative
    // HOME leaves no choice but the error.
    if (stateHome != nullptr && stateHome[0] == '/') {
        base = stateHome;
    } else if (home != nullptr && home[0] == '/') {
        base = fs::path(home) / ".local/state";
    } else {
        throw EPublishError("Neither XDG_STATE_HOME nor HOME names a folder: give --state FILE");
    }
    // Normalizing makes "out", "./out" and "out/" from the same working directory hash alike, so
    // they share one state file; 16 hex digits are the first 64 bits of the SHA-256.
    const std::string folder = fs::absolute(out).lexically_normal().string();
    return (base / "qbpublish" /
            ("watch-" + project + "-" + km::Sha256Hex(folder).substr(0, 16) + ".json"))
        .string();
}

TWatchLock::TWatchLock(const std::string& stateFile) {
    const std::string name = stateFile + ".lock";
    // O_CREAT makes the lock file on the first run, and O_NOFOLLOW refuses a symbolic link at its
    // path.
    fFd = ::open(name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fFd < 0) {
        throw EPublishError("Cannot open the lock " + name + ": " + std::strerror(errno));
    }
    // LOCK_NB returns at once with fHeld false when another run holds the lock; the descriptor
    // stays open either way and is closed by the destructor.
    fHeld = ::flock(fFd, LOCK_EX | LOCK_NB) == 0;
}

TWatchLock::~TWatchLock() {
    if (fFd >= 0) {
        ::close(fFd);  // ends the lock
    }
}

}  // namespace qbpublish
