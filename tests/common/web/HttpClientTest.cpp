/*
 * Exercises the HTTP client's GET-to-stream path against local servers. TestHttpServer routes
 * normal answers, and RawHttpServer replays fixed bytes for malformed, interim or stalled answers.
 * Fetch sends each request through HttpGetToStream and records the body written so far, the
 * progress counts and any EHttpError's curl code, status and message in one TOutcome. This lets
 * each table-driven case compare a single record. The cases cover body framing, redirect limits,
 * error statuses, TLS versions and trust, the proxy environment, basic authentication, stop
 * requests, stall time-outs and resuming from a Content-Range.
 */
#include "common/web/HttpClient.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "common/base/KmException.h"
#include "common/web/KmWeb.h"
#include "support/RawHttpServer.h"
#include "support/RefusingPort.h"
#include "support/Sandbox.h"
#include "support/TestHttpServer.h"

namespace {

using namespace std::string_literals;
using kmtest::RawHttpServer;
using kmtest::RefusingPort;
using kmtest::TestHttpServer;

// Bytes that differ from block to block, so that a block written twice or
// out of order shows.
std::string Pattern(size_t size) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) {
        // i * 7 alone would repeat every 256 bytes. Adding i / 1000 shifts the sequence by one
        // every thousand bytes, so a block copied to another offset does not match by chance.
        bytes[i] = static_cast<char>((i * 7 + i / 1000) & 0xFF);
    }
    return bytes;
}

// What one request left behind.
struct TOutcome {
    std::string body;  // what reached the target
    int curlCode = 0;  // 0: the request succeeded
    // Filled from the error; it stays 0 on success and on failures that arrive before any status
    // line, such as a refused connection.
    int status = 0;
    std::string message;
    std::vector<int64_t> counts;  // the progress callback's counts
};

// Never lets an EHttpError escape: its details go into the outcome, and body keeps whatever
// reached the stream before the failure. Each progress report must name a sender and be a read.
TOutcome Fetch(const std::string& url, km::THttpConfigPtr config = nullptr) {
    TOutcome outcome;
    std::ostringstream target;
    try {
        km::HttpGetToStream(url, &target, std::move(config),
                            [&](void* sender, km::TWorkMode mode, int64_t count) {
                                EXPECT_NE(sender, nullptr);
                                EXPECT_EQ(mode, km::TWorkMode::wmRead);
                                outcome.counts.push_back(count);
                            });
    } catch (const km::EHttpError& e) {
        outcome.curlCode = e.CurlCode();
        outcome.status = e.StatusCode();
        outcome.message = e.what();
        // A thrown error must carry a non-zero curl code, because curlCode 0 is what marks success
        // in the outcome.
        EXPECT_NE(outcome.curlCode, 0) << outcome.message;
    }
    outcome.body = target.str();
    return outcome;
}

// Bigger than one 32 KiB block, so its progress comes in several reports; the extra 123 bytes
// leave a final partial block.
const std::string kBig = Pattern(200 * 1024 + 123);
// Text a server would gladly compress if the client asked for it.
const std::string kText = [] {
    std::string text;
    while (text.size() < 100 * 1024) {
        text += "Die Konfiguration wurde aktualisiert. ";
    }
    return text;
}();

void AddRoutes(TestHttpServer& server) {
    using httplib::Request;
    using httplib::Response;
    server.Route("/body", [](const Request&, Response& res) { res.set_content("hello", "a/b"); });
    server.Route("/empty", [](const Request&, Response& res) { res.set_content("", "a/b"); });
    server.Route("/big", [](const Request&, Response& res) { res.set_content(kBig, "a/b"); });
    server.Route("/text",
                 [](const Request&, Response& res) { res.set_content(kText, "text/plain"); });
    server.Route("/chunked", [](const Request&, Response& res) {
        res.set_chunked_content_provider("a/b", [](size_t, httplib::DataSink& sink) {
            sink.write("one,", 4);
            sink.write("two,", 4);
            sink.write("three", 5);
            sink.done();
            return true;
        });
    });
    // Answers with whatever status the path names plus an error page. This checks that error
    // bodies are never written to the target.
    server.Route("/status/(\\d+)", [](const Request& req, Response& res) {
        res.status = std::stoi(req.matches[1]);
        res.set_content("error page", "text/html");
    });
    // /r/n redirects to /r/(n-1) until /r/0 answers, so /r/n needs exactly n redirects.
    server.Route("/r/(\\d+)", [](const Request& req, Response& res) {
        const int left = std::stoi(req.matches[1]);
        if (left == 0) {
            res.set_content("end of chain", "a/b");
            return;
        }
        res.set_content("redirect body", "text/html");
        res.set_redirect("/r/" + std::to_string(left - 1));
    });
}

TEST(HttpClient, BodiesAndStatuses) {
    TestHttpServer server;
    AddRoutes(server);
    struct TCase {
        const char* name;
        std::string path;  // on the test server, or
        std::string raw;   // the raw bytes a raw server answers with
        std::string body;
        int curlCode;
        int status;
        std::string message;  // a part of the error message
    };
    // By these cases the client follows at most 14 redirects. A status of 300 or more that it does
    // not follow throws with the status, and the error page is not written. A body cut short keeps
    // the bytes already received, and a gzip-coded body is passed on undecoded.
    const std::vector<TCase> cases = {
        {"content length", "/body", "", "hello", 0, 0, ""},
        {"empty body", "/empty", "", "", 0, 0, ""},
        {"chunked", "/chunked", "", "one,two,three", 0, 0, ""},
        {"large body", "/big", "", kBig, 0, 0, ""},
        {"compressible text", "/text", "", kText, 0, 0, ""},
        {"14 redirects", "/r/14", "", "end of chain", 0, 0, ""},
        {"15 redirects", "/r/15", "", "", 47, 0, "Maximum (14) redirects followed"},
        {"404 with body", "/status/404", "", "", 22, 404, "HTTP/1.1 404 Not Found"},
        {"500", "/status/500", "", "", 22, 500, "HTTP/1.1 500 Internal Server Error"},
        {"401 without credentials", "/status/401", "", "", 22, 401, "401"},
        {"302 without location", "/status/302", "", "", 22, 302, "HTTP/1.1 302 Found"},
        {"304", "/status/304", "", "", 22, 304, "304"},
        {"body until close", "", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nto the end",
         "to the end", 0, 0, ""},
        {"body cut short", "", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly this",
         "only this", 18, 0, "transfer closed with 91 bytes remaining"},
        {"interim answers", "",
         "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n"
         "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
         "ok", 0, 0, ""},
        {"coded body kept as received", "",
         "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 4\r\n\r\n"
         "\x1f\x8b\x08\x00"s,
         "\x1f\x8b\x08\x00"s, 0, 0, ""},
        {"status without reason", "", "HTTP/1.1 503\r\nContent-Length: 3\r\n\r\nbye", "", 22, 503,
         "HTTP/1.1 503"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Constructed only for the raw cases, so each one gets its own server replaying exactly
        // those bytes.
        std::optional<RawHttpServer> raw;
        std::string url = server.Url(c.path);
        if (!c.raw.empty()) {
            raw.emplace(c.raw);
            url = raw->Url();
        }
        const TOutcome outcome = Fetch(url);
        EXPECT_EQ(outcome.body.size(), c.body.size());
        // Compared with == so that a mismatch of the large bodies does not print them in full; the
        // size check above gives the readable difference.
        EXPECT_TRUE(outcome.body == c.body);
        EXPECT_EQ(outcome.curlCode, c.curlCode) << outcome.message;
        EXPECT_EQ(outcome.status, c.status);
        // An empty expected message is found at position 0 of any string, so for the success cases
        // this check always passes.
        EXPECT_NE(outcome.message.find(c.message), std::string::npos) << outcome.message;
        if (c.curlCode == 0) {
            // Running counts of the body's bytes, in blocks of at most 32 KiB.
            int64_t last = 0;
            for (const int64_t count : outcome.counts) {
                EXPECT_GE(count, last);
                EXPECT_LE(count - last, 32 * 1024);
                last = count;
            }
            // The last count must equal the whole body, which catches a missing final report. For
            // the empty body, having no reports at all also passes, since last stays 0.
            EXPECT_EQ(last, static_cast<int64_t>(c.body.size()));
        }
    }
    // No compression was asked for (the server would have sent gzip).
    for (const kmtest::TSeenRequest& request : server.Requests()) {
        EXPECT_EQ(request.Header("Accept-Encoding"), "identity");
    }
}

TEST(HttpClient, RedirectsNotFollowedAreErrors) {
    TestHttpServer server;
    AddRoutes(server);
    auto config = std::make_unique<km::THttpConfig>();
    // With redirects off, the 302 from /r/1 becomes an error and its target is never fetched, so
    // the server sees exactly one request.
    config->HandleRedirects = false;
    const TOutcome outcome = Fetch(server.Url("/r/1"), std::move(config));
    EXPECT_EQ(outcome.status, 302);
    EXPECT_EQ(outcome.body, "");
    EXPECT_EQ(server.Requests().size(), 1u);
}

TEST(HttpClient, TlsSettings) {
    struct TCase {
        const char* name;
        kmtest::TTestServerOptions server;
        std::function<void(km::THttpConfig&)> configure;
        int curlCode;
    };
    // With the default config, the client completes a TLS 1.2 handshake even with a self-signed or
    // expired certificate. It fails against a server that offers only TLS 1.3, when UseSsl is off,
    // and when SslVersions is empty. In every failing case no request reaches the server.
    const std::vector<TCase> cases = {
        {"self-signed certificate", {.https = true}, nullptr, 0},
        {"expired certificate", {.https = true, .expiredCertificate = true}, nullptr, 0},
        {"server with TLS 1.3 only", {.https = true, .tls13Only = true}, nullptr, 35},
        {"no TLS layer", {.https = true}, [](km::THttpConfig& c) { c.UseSsl = false; }, 1},
        {"no TLS version allowed",
         {.https = true},
         [](km::THttpConfig& c) { c.SslVersions.clear(); },
         43},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        TestHttpServer server(c.server);
        AddRoutes(server);
        auto config = std::make_unique<km::THttpConfig>();
        if (c.configure) {
            c.configure(*config);
        }
        const TOutcome outcome = Fetch(server.Url("/body"), std::move(config));
        EXPECT_EQ(outcome.curlCode, c.curlCode) << outcome.message;
        if (c.curlCode == 0) {
            EXPECT_EQ(outcome.body, "hello");
            ASSERT_EQ(server.Requests().size(), 1u);
            EXPECT_EQ(server.Requests()[0].tlsVersion, "TLSv1.2");
        } else {
            EXPECT_TRUE(server.Requests().empty());
        }
    }
}

// The build's choice of TLS trust: none takes any certificate; the system's
// store refuses a self-signed one; a pinned key takes exactly that server.
TEST(HttpClient, TlsTrustNoneSystemOrAPinnedKey) {
    TestHttpServer server({.https = true});
    AddRoutes(server);
    // 44 characters is the length of a base64-encoded 32-byte SHA-256 digest, the form in which
    // the pin is given.
    ASSERT_EQ(server.PublicKeySha256().size(), 44u);
    // A second server with its own key supplies a pin that must not match the first server.
    TestHttpServer other({.https = true});
    const struct {
        const char* name;
        km::TTlsTrust trust;
        std::string pin;
        int curlCode;
    } cases[] = {
        {"none", km::TTlsTrust::None, "", 0},
        {"system, self-signed", km::TTlsTrust::System, "", CURLE_PEER_FAILED_VERIFICATION},
        {"the server's key", km::TTlsTrust::Pinned, server.PublicKeySha256(), 0},
        {"another key", km::TTlsTrust::Pinned, other.PublicKeySha256(),
         CURLE_SSL_PINNEDPUBKEYNOTMATCH},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto config = std::make_unique<km::THttpConfig>();
        config->TlsTrust = c.trust;
        config->PinnedPublicKey = c.pin;
        const TOutcome outcome = Fetch(server.Url("/body"), std::move(config));
        EXPECT_EQ(outcome.curlCode, c.curlCode) << outcome.message;
        if (c.curlCode == 0) {
            EXPECT_EQ(outcome.body, "hello");
        }
    }
}

TEST(HttpClient, RedirectFromHttpToHttpsUsesTls12) {
    TestHttpServer secure({.https = true});
    AddRoutes(secure);
    TestHttpServer plain;
    plain.Route("/moved", [&](const httplib::Request&, httplib::Response& res) {
        res.set_redirect(secure.Url("/body"));
    });
    const TOutcome outcome = Fetch(plain.Url("/moved"));
    EXPECT_EQ(outcome.curlCode, 0) << outcome.message;
    EXPECT_EQ(outcome.body, "hello");
    ASSERT_EQ(secure.Requests().size(), 1u);
    // The TLS version rule also holds for a request reached by a redirect from plain HTTP.
    EXPECT_EQ(secure.Requests()[0].tlsVersion, "TLSv1.2");
}

TEST(HttpClient, SendsServerNameForHostNames) {
    TestHttpServer server({.https = true});
    AddRoutes(server);
    // "localhost" is the loopback name; the server listens on 127.0.0.1.
    const TOutcome outcome = Fetch("https://localhost:" + std::to_string(server.Port()) + "/body");
    EXPECT_EQ(outcome.body, "hello") << outcome.message;
    // A host name in the URL is sent as the TLS server name, and it is sent exactly once.
    EXPECT_EQ(server.ServerNames(), std::vector<std::string>{"localhost"});
}

TEST(HttpClient, IgnoresProxyEnvironment) {
    const RefusingPort deadProxy;
    const std::string proxy = "http://127.0.0.1:" + std::to_string(deadProxy.Port());
    std::vector<std::unique_ptr<kmtest::ScopedEnv>> environment;
    // Every usual proxy variable points at a refusing port and both no-proxy lists are removed, so
    // any use of the environment would make the request fail.
    for (const char* name :
         {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) {
        environment.push_back(std::make_unique<kmtest::ScopedEnv>(name, proxy));
    }
    for (const char* name : {"no_proxy", "NO_PROXY"}) {
        environment.push_back(std::make_unique<kmtest::ScopedEnv>(name, std::nullopt));
    }
    for (const bool https : {false, true}) {
        SCOPED_TRACE(https ? "https" : "http");
        TestHttpServer server({.https = https});
        AddRoutes(server);
        const TOutcome outcome = Fetch(server.Url("/body"));
        EXPECT_EQ(outcome.curlCode, 0) << outcome.message;
        EXPECT_EQ(outcome.body, "hello");
    }
}

TEST(HttpClient, PreemptiveBasicAuthentication) {
    struct TCase {
        std::string user;
        std::string password;
        std::string authorization;
    };
    // An empty user sends no Authorization header even when a password is set, while an empty
    // password still sends one. The header must be present on the first and only request, so it is
    // sent without waiting for a 401 challenge.
    const std::vector<TCase> cases = {
        {"", "secret", ""},
        {"anna", "secret", "Basic YW5uYTpzZWNyZXQ="},
        {"anna", "", "Basic YW5uYTo="},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.user + ":" + c.password);
        TestHttpServer server;
        AddRoutes(server);
        auto config = std::make_unique<km::THttpConfig>();
        config->AuthenticationUsername = c.user;
        config->AuthenticationPassword = c.password;
        EXPECT_EQ(Fetch(server.Url("/body"), std::move(config)).body, "hello");
        ASSERT_EQ(server.Requests().size(), 1u);
        EXPECT_EQ(server.Requests()[0].Header("Authorization"), c.authorization);
    }
}

// A stop request (as the update worker's Terminated flag) ends a stalled
// transfer through the progress callback: before the answer and in the middle
// of a body. Without the callback's chance during the stall the request
// would end with the stall time-out instead.
TEST(HttpClient, StopEndsStalledTransfer) {
    const std::vector<std::string> answers = {
        "",
        "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\nfirst 16 bytes..",
    };
    for (const std::string& answer : answers) {
        SCOPED_TRACE(answer.empty() ? "no answer" : "body stalls");
        // Stall keeps the connection open after the answer without sending more or closing, so
        // only the stop request or a time-out can end the transfer.
        RawHttpServer server(answer, RawHttpServer::TAfter::Stall);
        std::atomic<bool> terminated{false};
        std::vector<int64_t> counts;
        std::thread stopper([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            terminated = true;
        });
        std::ostringstream target;
        EXPECT_THROW(km::HttpGetToStream(server.Url(), &target, nullptr,
                                         [&](void*, km::TWorkMode, int64_t count) {
                                             counts.push_back(count);
                                             if (terminated) {
                                                 throw km::EAbort();
                                             }
                                         }),
                     km::EAbort);
        stopper.join();
        // 16 is the length of the body prefix sent before the stall; with no answer, nothing can
        // have been written.
        const int64_t received = answer.empty() ? 0 : 16;
        EXPECT_EQ(target.str().size(), static_cast<size_t>(received));
        // At least two reports are needed, since the stop is seen only by a report made after
        // terminated is set. The last count must still equal what had arrived before the stall.
        ASSERT_GE(counts.size(), 2u);
        EXPECT_EQ(counts.back(), received);
    }
}

TEST(HttpClient, StallTimeOutEndsTransfer) {
    RawHttpServer server("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nsome",
                         RawHttpServer::TAfter::Stall);
    auto config = std::make_unique<km::THttpConfig>();
    // A one-second stall limit turns the silent server into a time-out error instead of a long
    // wait.
    config->StallTimeout = std::chrono::seconds(1);
    const TOutcome outcome = Fetch(server.Url(), std::move(config));
    EXPECT_EQ(outcome.curlCode, 28) << outcome.message;
}

TEST(HttpClient, ConnectionRefused) {
    const RefusingPort port;
    const TOutcome outcome = Fetch("http://127.0.0.1:" + std::to_string(port.Port()) + "/");
    EXPECT_EQ(outcome.curlCode, 7) << outcome.message;
    // A refused connection has no HTTP status, so status stays 0.
    EXPECT_EQ(outcome.status, 0);
}

TEST(HttpClient, CallbackGetsTheClientAsSender) {
    TestHttpServer server;
    AddRoutes(server);
    const km::THttpConfig config;
    void* seen = nullptr;
    const auto client =
        km::CreateHttpClient(&config, [&](void* sender, km::TWorkMode, int64_t) { seen = sender; });
    std::ostringstream target;
    client->Get(server.Url("/body"), target);
    // The sender passed to the callback is the client object itself.
    EXPECT_EQ(seen, client.get());
}

// A continued body is taken only from where its Content-Range says it
// starts, read as a whole number of digits: anything else starts nowhere.
TEST(HttpClient, AContinuedBodyStartsWhereItsContentRangeSays) {
    // The resume point asks to continue at offset 5. Only a Content-Range whose start reads as
    // exactly 5 lets the three body bytes be written; any other start, read or not, turns the 206
    // into an error. Leading zeros and an open end are accepted. Signs, extra spaces, hex, a
    // missing dash and a differently cased or named unit are rejected. A start beyond the int64
    // range gives -1 rather than wrapping.
    const struct {
        const char* range;
        int64_t start;  // -1: no start
    } cases[] = {
        {"bytes 5-7/8", 5},
        {"bytes 5-7/*", 5},
        {"bytes 0005-7/8", 5},
        {"bytes 5-", 5},
        {"bytes 4-7/8", 4},
        {"bytes 0-7/8", 0},
        {"bytes 9223372036854775806-9223372036854775806/*", 9223372036854775806},
        {"bytes 99999999999999999999-7/8", -1},  // beyond any offset, never cut
        {"bytes */8", -1},
        {"bytes -5-7/8", -1},
        {"bytes +5-7/8", -1},
        {"bytes  5-7/8", -1},
        {"bytes 5 -7/8", -1},
        {"bytes 0x5-7/8", -1},
        {"bytes 5", -1},
        {"bytes 5/8", -1},
        {"bytes -", -1},
        {"Bytes 5-7/8", -1},
        {"items 5-7/8", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.range);
        const RawHttpServer raw("HTTP/1.1 206 Partial Content\r\nContent-Range: "s + c.range +
                                "\r\nContent-Length: 3\r\n\r\nfgh");
        km::THttpClient client(km::THttpConfig(), nullptr);
        std::ostringstream target;
        const km::TResumePoint resume{5, "\"v1\""};
        km::TResponseHead head;
        int status = 0;
        // The error is caught only to read its status; head is expected to be filled even when Get
        // throws.
        try {
            client.Get(raw.Url(), target, &resume, &head);
        } catch (const km::EHttpError& e) {
            status = e.StatusCode();
        }
        EXPECT_EQ(head.RangeStart, c.start);
        // Only the range that continues what is held is written.
        EXPECT_EQ(target.str(), c.start == 5 ? "fgh" : "");
        EXPECT_EQ(status, c.start == 5 ? 0 : 206);
    }
}

}  // namespace
