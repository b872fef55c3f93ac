/*
 * Checks the HTTP download functions against a local test server and against raw socket servers
 * that send fixed bytes. The tests cover how DownloadFile writes through a part file next to the
 * target and keeps the old target when a download fails, and which failures it tries again. They
 * also cover how a time limit and a progress callback end a download, who frees the settings
 * object, and how DownloadString decodes text and reports errors. Each test builds a THttpConfig,
 * runs one call, then checks the exception, the files left on disk or the requests the server saw.
 */
#include "common/web/KmWeb.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "common/base/KmException.h"
#include "support/RawHttpServer.h"
#include "support/Sandbox.h"
#include "support/TestHttpServer.h"

namespace {

namespace fs = std::filesystem;
using kmtest::ReadTextFile;
using kmtest::WriteTextFile;

// An exception type of no family of ours: it must reach the caller as it is.
struct TForeignStop : std::runtime_error {
    // TForeignStop derives only from std::runtime_error and is none of the km exception types; the
    // abort test checks that it arrives at the caller unchanged.
    TForeignStop() : std::runtime_error("stopped from outside") {}
};

// One megabyte whose bytes count 0 to 250 and start again. Since 251 divides no power of two, a
// block written twice or at a wrong offset shows up as a content mismatch.
const std::string kMegabyte = [] {
    std::string bytes(1024 * 1024, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<char>(i % 251);
    }
    return bytes;
}();

// Each test gets a fresh temp folder and a server with two routes: /file answers the megabyte, and
// /missing answers 404 with an HTML body, so error tests can check that an error page never
// becomes the target.
class KmWebTest : public ::testing::Test {
  protected:
    KmWebTest() {
        server.Route("/file", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(kMegabyte, "application/zip");
        });
        server.Route("/missing", [](const httplib::Request&, httplib::Response& res) {
            res.status = 404;
            res.set_content("error page", "text/html");
        });
    }

    kmtest::TempDir dir;
    kmtest::TestHttpServer server;
};

// A table of target and part-file outcomes. For each case a fresh folder is prepared with an
// optional old target, a folder in place of the target and a stale part file; the download then
// runs and both files are compared with what should remain.
TEST_F(KmWebTest, DownloadFilePartFileRules) {
    // Declares 50 body bytes but sends only the 7 of "partial", so the client ends 50 - 7 = 43
    // bytes short, the number the "body cut short" case looks for in the message.
    const kmtest::RawHttpServer shortBody("HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\npartial");
    struct TCase {
        const char* name;
        std::string url;
        std::optional<std::string> oldTarget;  // the target's content before
        std::optional<std::string> stalePart;  // a part file from an earlier run
        bool targetIsFolder;                   // a target that cannot be deleted
        const char* error;                     // the exception's what() part, or null
        std::optional<std::string> target;     // the target's content after
        std::optional<std::string> part;       // the part file's content after
    };
    // A 3 MiB stale part is truncated, not appended to, so the target is exactly one megabyte.
    // After a 404 the old target stays and the part is left empty; after a short body the part
    // keeps what arrived. With a folder as target the call still returns, leaving the whole body
    // in the part file.
    const std::vector<TCase> cases = {
        {"fresh", server.Url("/file"), {}, {}, false, nullptr, kMegabyte, {}},
        {"old target replaced", server.Url("/file"), "old", {}, false, nullptr, kMegabyte, {}},
        {"stale part emptied",
         server.Url("/file"),
         {},
         std::string(3 * 1024 * 1024, 'x'),
         false,
         nullptr,
         kMegabyte,
         {}},
        {"error status", server.Url("/missing"), "old", "stale", false, "404", "old", ""},
        {"body cut short",
         shortBody.Url(),
         "old",
         {},
         false,
         "43 bytes remaining",
         "old",
         "partial"},
        {"target not replaceable", server.Url("/file"), {}, {}, true, nullptr, {}, kMegabyte},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A folder per case, so one case's leftovers cannot feed the next.
        const kmtest::TempDir caseDir;
        const std::string target = caseDir / "package.zip";
        // The part file is the target path plus ".part"; every check below depends on that name.
        const std::string part = target + ".part";
        if (c.oldTarget) {
            WriteTextFile(target, *c.oldTarget);
        }
        if (c.targetIsFolder) {
            // A file inside makes the target a non-empty folder, which cannot be replaced by a
            // file.
            WriteTextFile(fs::path(target) / "inside", "kept");
        }
        if (c.stalePart) {
            WriteTextFile(part, *c.stalePart);
        }
        try {
            // A body cut short is tried again; without waiting here.
            auto settings = std::make_unique<km::THttpConfig>();
            // The short body counts as progress and is tried again; a 1 ms first wait keeps those
            // tries from slowing the test.
            settings->FirstRetryWait = std::chrono::milliseconds(1);
            km::DownloadFile(c.url, target, std::move(settings), nullptr);
            // Reached only when no exception came, so a case that expects an error fails here.
            EXPECT_EQ(c.error, nullptr);
        } catch (const km::EHttpError& e) {
            // An HTTP error in a case that expects success ends the whole test, not just this
            // case, because ASSERT returns from the test body.
            ASSERT_NE(c.error, nullptr) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
        }
        if (c.targetIsFolder) {
            EXPECT_EQ(ReadTextFile(fs::path(target) / "inside"), "kept");
        } else {
            // An absent target must stay absent; value_or("") lets the content check cover that
            // case too.
            EXPECT_EQ(fs::exists(target), c.target.has_value());
            // EXPECT_TRUE on == keeps a failure from printing two megabyte strings.
            EXPECT_TRUE(ReadTextFile(target) == c.target.value_or(""));
        }
        // The part file is checked in every case, the folder case included.
        EXPECT_EQ(fs::exists(part), c.part.has_value());
        EXPECT_TRUE(ReadTextFile(part) == c.part.value_or(""));
    }
}

// What the progress callback throws reaches the caller as it was thrown;
// the part file keeps at most the first block and the old target stays.
TEST_F(KmWebTest, DownloadFileAbortedByCallback) {
    // A km EAbort and a foreign exception, each thrown from the first progress call.
    const std::vector<std::function<void()>> stops = {
        [] { throw km::EAbort("Stop requested"); },
        [] { throw TForeignStop(); },
    };
    for (size_t i = 0; i < stops.size(); ++i) {
        SCOPED_TRACE(i);
        const std::string target = dir / ("abort" + std::to_string(i));
        WriteTextFile(target, "old");
        int calls = 0;
        // Counts calls and throws on the first, so a download that swallowed the exception and
        // went on would be seen calling again.
        const km::TWorkEvent onWork = [&](void*, km::TWorkMode, int64_t) {
            ++calls;
            stops[i]();
        };
        try {
            km::DownloadFile(server.Url("/file"), target, nullptr, onWork);
            ADD_FAILURE() << "no exception";
        } catch (const km::EAbort& e) {
            EXPECT_EQ(i, 0u);
            EXPECT_STREQ(e.what(), "Stop requested");
        } catch (const TForeignStop& e) {
            EXPECT_EQ(i, 1u);
            EXPECT_STREQ(e.what(), "stopped from outside");
        }
        // A single call shows that the exception stopped the transfer at once instead of being
        // retried.
        EXPECT_EQ(calls, 1);
        EXPECT_EQ(ReadTextFile(target), "old");
        const std::string part = ReadTextFile(target + ".part");
        // At most 32 KiB may reach the part file before the callback runs, and it must be the
        // start of the body, not a mix.
        EXPECT_LE(part.size(), 32u * 1024);
        EXPECT_TRUE(kMegabyte.starts_with(part));
    }
}

// Tries again only what broke off after some of the body came: a server that
// stops sending for the stall time, or closes before the first byte of the
// body, is not asked again. (Asked again, the first would hold the download
// through the waits below, which the deadline turns into an abort.)
TEST_F(KmWebTest, DownloadFileTriesAgainOnlyAfterProgress) {
    // Sends the headers and two body bytes, then stops sending; with a 1 s stall timeout the
    // client gives up with a timeout.
    const kmtest::RawHttpServer stalls("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nPK",
                                       kmtest::RawHttpServer::TAfter::Stall);
    // Promises 1000 bytes and closes right after the headers.
    const kmtest::RawHttpServer noBody("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n");
    // Closes without sending any answer.
    const kmtest::RawHttpServer nothing("");
    struct TCase {
        const char* name;
        std::string url;
        int curlCode;
    };
    const TCase cases[] = {
        {"a stall after two bytes", stalls.Url("/p"), 28},    // CURLE_OPERATION_TIMEDOUT
        {"closed before the body", noBody.Url("/p"), 18},     // CURLE_PARTIAL_FILE
        {"closed without an answer", nothing.Url("/p"), 52},  // CURLE_GOT_NOTHING
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto settings = std::make_unique<km::THttpConfig>();
        settings->StallTimeout = std::chrono::seconds(1);
        // An hour-long first wait: a retry would sit in it until the callback's 30 s deadline
        // throws EAbort, which the last branch reports as a failure.
        settings->FirstRetryWait = std::chrono::hours(1);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        try {
            km::DownloadFile(c.url, dir / "p.zip", std::move(settings),
                             [&](void*, km::TWorkMode, int64_t) {
                                 if (std::chrono::steady_clock::now() > deadline) {
                                     throw km::EAbort("deadline");
                                 }
                             });
            ADD_FAILURE() << "no exception";
        } catch (const km::EHttpError& e) {
            // The curl code tells which of the three failures ended the single try.
            EXPECT_EQ(e.CurlCode(), c.curlCode) << e.what();
        } catch (const km::EAbort&) {
            ADD_FAILURE() << "the download was tried again and waited";
        }
    }
}

// A server that dribbles just above the stall rate holds a download with a
// time limit no longer than that limit, all its tries together.
TEST_F(KmWebTest, DownloadFileEndsAtItsTimeLimit) {
    // Sends the headers and one byte, then keeps sending slowly enough to stay above the stall
    // rate, so only the total time limit can end it.
    const kmtest::RawHttpServer dribbles("HTTP/1.1 200 OK\r\nContent-Length: 4000000\r\n\r\n<",
                                         kmtest::RawHttpServer::TAfter::Dribble);
    auto settings = std::make_unique<km::THttpConfig>();
    // The limit covers all tries together, so retries after the dribbled progress must not restart
    // the clock.
    settings->TimeLimit = std::chrono::seconds(1);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    try {
        km::DownloadFile(dribbles.Url("/configinfo.xml"), dir / "configinfo.xml",
                         std::move(settings), [&](void*, km::TWorkMode, int64_t) {
                             if (std::chrono::steady_clock::now() > deadline) {
                                 throw km::EAbort("deadline");
                             }
                         });
        ADD_FAILURE() << "no exception";
    } catch (const km::EHttpError& e) {
        EXPECT_EQ(e.CurlCode(), 28) << e.what();  // CURLE_OPERATION_TIMEDOUT
        // The message names the limit in seconds.
        EXPECT_NE(std::string(e.what()).find("within 1 seconds"), std::string::npos) << e.what();
    } catch (const km::EAbort&) {
        ADD_FAILURE() << "the time limit did not end the download";
    }
    // A download ended by the time limit leaves no target behind.
    EXPECT_FALSE(fs::exists(dir / "configinfo.xml"));
}

// The part file cannot be created in a folder that does not exist; the filesystem error comes
// before any request is sent, as the empty request list shows.
TEST_F(KmWebTest, DownloadFileWithoutCreatablePartFileSendsNothing) {
    const std::string target = dir / "no-such-folder/package.zip";
    EXPECT_THROW(km::DownloadFile(server.Url("/file"), target, nullptr, nullptr),
                 fs::filesystem_error);
    EXPECT_TRUE(server.Requests().empty());
}

// FreeAfterUse decides who frees a settings object: the request (the caller's
// pointer is empty afterwards) or the caller (the object is left as it was),
// whether the request succeeds or fails.
TEST_F(KmWebTest, FreeAfterUseDecidesWhoFreesTheSettings) {
    // Each mode runs against a success and a 404, since the handover must happen on both paths.
    for (const bool freeAfterUse : {true, false}) {
        for (const std::string& path : {std::string("/file"), std::string("/missing")}) {
            SCOPED_TRACE(std::string(freeAfterUse ? "FreeAfterUse " : "kept ") + path);
            auto config = std::make_unique<km::THttpConfig>();
            config->FreeAfterUse = freeAfterUse;
            config->AuthenticationUsername = "anna";
            // The raw pointer shows that a kept object is the same one, not a fresh copy.
            const km::THttpConfig* before = config.get();
            std::ostringstream target;
            try {
                // config is passed as an lvalue unique_ptr, which the call empties when
                // FreeAfterUse is set.
                km::HttpGetToStream(server.Url(path), &target, config, nullptr);
            } catch (const km::EHttpError&) {
            }
            if (freeAfterUse) {
                EXPECT_EQ(config, nullptr);
            } else {
                // ASSERT, so that config is not dereferenced if it was emptied.
                ASSERT_EQ(config.get(), before);
                EXPECT_EQ(config->AuthenticationUsername, "anna");
                EXPECT_FALSE(config->FreeAfterUse);
            }
        }
    }
    // A kept object serves the next request; one handed over is freed by it.
    auto kept = std::make_unique<km::THttpConfig>();
    kept->FreeAfterUse = false;
    const std::string target = dir / "again";
    // Two downloads in a row reuse the kept object; the second also overwrites the target written
    // by the first.
    km::DownloadFile(server.Url("/file"), target, kept, nullptr);
    km::DownloadFile(server.Url("/file"), target, kept, nullptr);
    EXPECT_NE(kept, nullptr);
    // A temporary unique_ptr hands the object over outright.
    km::DownloadFile(server.Url("/file"), target, std::make_unique<km::THttpConfig>(), nullptr);
    EXPECT_EQ(ReadTextFile(target), kMegabyte);
}

// Missing arguments raise EAssertionFailed, whose text names the module and the source line of the
// check, so these strings change when that check moves.
TEST_F(KmWebTest, AssertionsForMissingArguments) {
    try {
        km::CreateHttpClient(nullptr, nullptr);
        ADD_FAILURE() << "no assertion";
    } catch (const km::EAssertionFailed& e) {
        EXPECT_STREQ(e.what(), "Assertion fehlgeschlagen (common/Km.Web, Zeile 397)");
    }
    auto config = std::make_unique<km::THttpConfig>();
    try {
        // A null stream is refused before any request, yet the settings are still taken, as the
        // checks below show.
        km::HttpGetToStream(server.Url("/file"), nullptr, config, nullptr);
        ADD_FAILURE() << "no assertion";
    } catch (const km::EAssertionFailed& e) {
        EXPECT_STREQ(e.what(), "Assertion fehlgeschlagen (common/Km.Web, Zeile 477)");
    }
    // Consumed all the same.
    EXPECT_EQ(config, nullptr);
    EXPECT_TRUE(server.Requests().empty());
}

// The body is decoded with the charset of the locale in LC_ALL, whatever charset the response
// declares; bytes that do not decode become the replacement sequence.
TEST_F(KmWebTest, DownloadStringDecodesWithTheLocaleCharset) {
    struct TCase {
        const char* locale;
        std::string body;
        std::string text;
    };
    const std::string replacement = "\xEF\xBF\xBD";
    // A lone 0xFF gives one replacement, and a UTF-8 lead byte cut off at the end gives one. In
    // the C locale each of the two bytes of a UTF-8 character gives its own replacement. An empty
    // body stays empty.
    const std::vector<TCase> cases = {
        {"C.UTF-8", "Grüße", "Grüße"},
        {"C.UTF-8",
         "a\xFF"
         "b",
         "a" + replacement + "b"},
        {"C.UTF-8", "cut \xC3", "cut " + replacement},
        {"C", "\xC3\xA9!", replacement + replacement + "!"},
        {"C.UTF-8", "", ""},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const TCase& c = cases[i];
        SCOPED_TRACE(c.locale + (" " + c.body));
        // Sets LC_ALL for this case.
        const kmtest::ScopedEnv locale("LC_ALL", c.locale);
        // A path per case, so each route answers only its own case's body.
        const std::string path = "/text" + std::to_string(i);
        // c is captured by reference; it stays valid while DownloadString runs in this iteration.
        server.Route(path, [&](const httplib::Request&, httplib::Response& res) {
            // The declared charset does not matter.
            res.set_content(c.body, "text/plain; charset=ISO-8859-1");
        });
        EXPECT_EQ(km::DownloadString(server.Url(path), true), c.text);
    }
}

TEST_F(KmWebTest, DownloadStringErrors) {
    // With the second argument false, an error status gives an empty string instead of an
    // exception.
    EXPECT_EQ(km::DownloadString(server.Url("/missing"), false), "");
    try {
        km::DownloadString(server.Url("/missing"), true);
        ADD_FAILURE() << "no error";
    } catch (const km::EHttpError& e) {
        EXPECT_EQ(e.StatusCode(), 404);
        // The message is the response's status line.
        EXPECT_STREQ(e.what(), "HTTP/1.1 404 Not Found");
    }
    // Port 1 on the loopback address is expected to refuse the connection, so both modes also meet
    // a failure with no HTTP answer.
    EXPECT_EQ(km::DownloadString("http://127.0.0.1:1/", false), "");
    EXPECT_THROW(km::DownloadString("http://127.0.0.1:1/", true), km::EHttpError);
}

}  // namespace
