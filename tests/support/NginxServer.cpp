/*
 * Starts a throwaway nginx for a test. The constructor makes a private folder under /tmp, writes a
 * freshly made certificate and key there, picks two loopback ports, writes a configuration that
 * keeps every path nginx writes inside that folder, and hands the command line to fProcess. Each
 * step that fails stores its reason in fProblem and returns, so the object always exists and
 * callers check Available(). The destructor stops the process before it deletes the folder.
 */
#include "support/NginxServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "support/Sandbox.h"
#include "support/TestCertificate.h"

namespace kmtest {
namespace {

namespace fs = std::filesystem;

bool WritePem(const fs::path& certificate, const fs::path& key) {
    const TestCertificate made = TestCertificate::Current();
    const std::unique_ptr<FILE, int (*)(FILE*)> cert(std::fopen(certificate.c_str(), "w"),
                                                     &std::fclose);
    const std::unique_ptr<FILE, int (*)(FILE*)> keyFile(std::fopen(key.c_str(), "w"), &std::fclose);
    // Both files must open and both PEM writes must return 1. A file that did open is left in
    // place when another step fails.
    return cert && keyFile && PEM_write_X509(cert.get(), made.Certificate()) == 1 &&
           PEM_write_PrivateKey(keyFile.get(), made.Key(), nullptr, nullptr, 0, nullptr, nullptr) ==
               1;
}

std::string Configuration(const fs::path& dir, const fs::path& root, int httpPort, int httpsPort,
                          const TNginxOptions& options) {
    const std::string d = dir.string();
    // Without range support, the server block gets a "max_ranges 0" line. With it, the empty
    // string adds nothing.
    std::string ranges = options.Ranges ? "" : "        max_ranges 0;\n";
    // nginx runs in the foreground without a master process. Its pid, logs and every temp path
    // point inside dir, so nothing is written outside the folder. The "test" log format is the one
    // AccessLog's lines follow: status, bytes sent and the quoted Range header.
    return "daemon off;\nmaster_process off;\nworker_processes 1;\npid " + d +
           "/nginx.pid;\nerror_log " + d +
           "/error.log warn;\nevents { worker_connections 64; }\nhttp {\n"
           "    log_format test '$status $body_bytes_sent \"$http_range\"';\n"
           "    access_log " +
           d + (options.CombinedLog ? "/access.log combined;\n" : "/access.log test;\n") +
           "    client_body_temp_path " + d +
           "/tmp-body;\n"
           "    proxy_temp_path " +
           d +
           "/tmp-proxy;\n"
           "    fastcgi_temp_path " +
           d +
           "/tmp-fastcgi;\n"
           "    uwsgi_temp_path " +
           d +
           "/tmp-uwsgi;\n"
           "    scgi_temp_path " +
           d +
           "/tmp-scgi;\n"
           "    default_type application/octet-stream;\n"
           "    sendfile on;\n"
           "    server {\n"
           "        listen 127.0.0.1:" +
           std::to_string(httpPort) +
           ";\n"
           "        listen 127.0.0.1:" +
           std::to_string(httpsPort) +
           " ssl;\n"
           "        ssl_certificate " +
           d +
           "/server.crt;\n"
           "        ssl_certificate_key " +
           d +
           "/server.key;\n"
           "        root " +
           root.string() + ";\n" + ranges + "    }\n}\n";
}

}  // namespace

// Binding to port 0 makes the kernel pick a port, which getsockname reads back. The socket is
// closed before returning, so the port is only known to be free at the time of the call. 0 means
// no port could be had.
int FreeLoopbackPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 0;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    if (fd >= 0) {
        ::close(fd);
    }
    return port;
}

NginxServer::NginxServer(TNginxOptions options) {
    char pattern[] = "/tmp/kmnginx-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
        fProblem = "no folder for nginx";
        return;
    }
    fDir = pattern;
    fRoot = fDir / "www";
    fs::create_directories(fRoot);
    // nginx's worker may run as another user: it must reach the files.
    fs::permissions(fDir, fs::perms(0755));
    if (!WritePem(fDir / "server.crt", fDir / "server.key")) {
        fProblem = "no certificate";
        return;
    }
    fHttpPort = FreeLoopbackPort();
    fHttpsPort = FreeLoopbackPort();
    WriteTextFile(fDir / "nginx.conf", Configuration(fDir, fRoot, fHttpPort, fHttpsPort, options));
    // The fixed path is used when it exists; otherwise the bare name is passed on.
    const std::string binary = fs::exists("/usr/sbin/nginx") ? "/usr/sbin/nginx" : "nginx";
    const std::string prefix = fDir.string() + "/";
    const std::string conf = (fDir / "nginx.conf").string();
    // Start's result becomes fProblem. The lambda reads nginx's error log from the folder, where
    // the configuration's error_log line puts it.
    fProblem = fProcess.Start(
        "nginx", {binary, "-p", prefix, "-c", conf}, {fHttpPort, fHttpsPort},
        std::chrono::seconds(20), [this] { return ReadTextFile(fDir / "error.log"); },
        std::chrono::seconds(10));
}

NginxServer::~NginxServer() {
    fProcess.Stop();  // before its folder goes
    std::error_code ec;
    // When mkdtemp failed, fDir is empty and nothing is removed. The error_code overload of
    // remove_all keeps the destructor from throwing.
    if (!fDir.empty()) {
        fs::remove_all(fDir, ec);
    }
}

std::string NginxServer::HttpBase() const {
    return "http://127.0.0.1:" + std::to_string(fHttpPort);
}

std::string NginxServer::HttpsBase() const {
    return "https://127.0.0.1:" + std::to_string(fHttpsPort);
}

std::string NginxServer::AccessLog() const {
    return ReadTextFile(AccessLogPath());
}

// The file named by the configuration's access_log line.
fs::path NginxServer::AccessLogPath() const {
    return fDir / "access.log";
}

}  // namespace kmtest
