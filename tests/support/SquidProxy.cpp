/*
 * Writes a squid configuration into a fresh folder under /tmp: a loopback port, no caching, and
 * the logs and pid file in that folder. With credentials set, it adds basic authentication through
 * the NCSA helper and a hashed password file. Squid then runs in the foreground under a
 * ServerProcess. The destructor stops squid before removing the folder, and AccessLog reads the
 * log squid writes there.
 */
#include "support/SquidProxy.h"

#include <arpa/inet.h>
#include <crypt.h>
#include <netinet/in.h>
#include <openssl/rand.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "support/NginxServer.h"
#include "support/Sandbox.h"

namespace kmtest {
namespace {

namespace fs = std::filesystem;

constexpr const char* kBasicHelper = "/usr/lib/squid/basic_ncsa_auth";

// A password file line squid's NCSA helper reads: user:crypt(3) hash
// (SHA-512, glibc's).
std::string PasswordLine(const std::string& credentials) {
    // Credentials are "user:password". Without a colon, colon + 1 wraps to 0, so the user and the
    // password are both the whole string.
    const size_t colon = credentials.find(':');
    const std::string user = credentials.substr(0, colon);
    const std::string password = credentials.substr(colon + 1);
    static const char kSaltChars[] =
        "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    unsigned char random[16];
    RAND_bytes(random, sizeof random);
    std::string salt = "$6$";
    for (const unsigned char byte : random) {
        // 256 is a multiple of 64, so each byte picks every salt character equally often. "$6$"
        // plus the 16 characters selects SHA-512 in glibc's crypt.
        salt += kSaltChars[byte % 64];
    }
    const char* hash = ::crypt(password.c_str(), salt.c_str());
    // crypt gives null on failure, and the line then has an empty hash field.
    return user + ":" + (hash != nullptr ? hash : "") + "\n";
}

}  // namespace

SquidProxy::SquidProxy(TSquidOptions options) {
    char pattern[] = "/tmp/kmsquid-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
        fProblem = "no folder for squid";
        return;
    }
    fDir = pattern;
    // squid drops to its own account: it writes its logs here.
    fs::permissions(fDir, fs::perms::all);
    fPort = FreeLoopbackPort();
    const std::string d = fDir.string();
    std::string conf = "http_port 127.0.0.1:" + std::to_string(fPort) +
                       "\n"
                       "cache deny all\n"
                       "access_log stdio:" +
                       d + "/access.log\ncache_log " + d + "/cache.log\npid_filename " + d +
                       "/squid.pid\ncoredump_dir " + d +
                       "\nshutdown_lifetime 0 seconds\n"
                       "dns_v4_first on\n";
    if (!options.Credentials.empty()) {
        WriteTextFile(fDir / "passwords", PasswordLine(options.Credentials));
        fs::permissions(fDir / "passwords", fs::perms(0644));
        conf += std::string("auth_param basic program ") + kBasicHelper + " " + d +
                "/passwords\nacl users proxy_auth REQUIRED\nhttp_access allow users\n";
    }
    // With credentials, authenticated users are allowed by the rule above and this line denies
    // everyone else. Without them, everyone is allowed.
    conf += "http_access " + std::string(options.Credentials.empty() ? "allow" : "deny") + " all\n";
    WriteTextFile(fDir / "squid.conf", conf);
    // Uses the usual absolute path when present; otherwise posix_spawnp looks squid up in PATH.
    const std::string binary = fs::exists("/usr/sbin/squid") ? "/usr/sbin/squid" : "squid";
    const std::string confPath = (fDir / "squid.conf").string();
    // -N keeps squid in the foreground, so the spawned pid is the one Stop signals. The contents
    // of cache.log explain a failed start.
    fProblem = fProcess.Start(
        "squid", {binary, "-N", "-f", confPath}, {fPort}, std::chrono::seconds(30),
        [this] { return ReadTextFile(fDir / "cache.log"); }, std::chrono::seconds(15));
}

SquidProxy::~SquidProxy() {
    fProcess.Stop();  // before its folder goes
    std::error_code ec;
    if (!fDir.empty()) {
        fs::remove_all(fDir, ec);
    }
}

std::string SquidProxy::Url() const {
    return "http://127.0.0.1:" + std::to_string(fPort);
}

std::string SquidProxy::AccessLog() const {
    return ReadTextFile(fDir / "access.log");
}

}  // namespace kmtest
