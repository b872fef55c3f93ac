// The one chain of sources a package comes from, with a fetcher that
// records what it is asked and answers as each case needs.

#include "quorbel/sources/PackageSources.h"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <algorithm>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "MemorySettings.h"
#include "SandboxProduct.h"
#include "ScriptedFetcher.h"
#include "common/crypto/Crypto.h"
#include "common/files/UniqueFd.h"
#include "quorbel/model/ProductFolders.h"
#include "quorbel/run/RunSetUp.h"
#include "support/FileTree.h"
#include "support/Sandbox.h"

namespace {

constexpr const char* kPackage = "the package";

class PackageSourcesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        qbtest::SetUpSandboxProduct(sandbox.Root(), settings);
        request.Settings.PublicKeys.clear();
    }

    // Fetches entry with a fresh run set-up; the URLs asked, in order.
    std::vector<std::string> Asked(const qb::TConfigInfoXmlData& entry, bool& got) {
        const qb::TWorld world{fetcher, settings, qb::RealWorld().Clock};
        const qb::TRunStop stop({}, world.Clock, std::chrono::hours(1));
        qb::TProductFolders folders(settings);
        qb::TFollowUp followUp;
        qb::TRunSetUp setUp(request, world, stop, nullptr, folders, followUp);
        fetcher.Asked.clear();
        got = static_cast<bool>(setUp.Sources().Fetch(entry, "patch"));
        return fetcher.Asked;
    }

    kmtest::Sandbox sandbox;
    qbtest::TMemorySettings settings;
    qbtest::TScriptedFetcher fetcher;
    qb::TRunRequest request;
};

TEST_F(PackageSourcesTest, TriedInTurnAndOnlyWithADigestBeyondTheServer) {
    settings.Product["PackageSource"] = "http://lan/quorbel";
    qb::TConfigInfoXmlData entry;
    entry.Date = "D1";
    entry.Url = "http://vendor/p/patch.zip";
    entry.Mirrors = {"http://m1/patch.zip", "http://m2/patch.zip"};
    bool got = false;
    // Without a digest nothing but the vendor's server can be trusted.
    EXPECT_EQ(Asked(entry, got), std::vector<std::string>{entry.Url});
    EXPECT_FALSE(got);
    entry.Sha256 = std::string(64, 'a');
    EXPECT_EQ(Asked(entry, got),
              (std::vector<std::string>{"http://lan/quorbel/patch.zip", entry.Url,
                                        "http://m1/patch.zip", "http://m2/patch.zip"}));
    // A stop ends the list; what a source other than the server sends must
    // be the package the descriptor names.
    fetcher.Answers = {{entry.Url, {.Stops = true}}};
    EXPECT_EQ(Asked(entry, got),
              (std::vector<std::string>{"http://lan/quorbel/patch.zip", entry.Url}));
    fetcher.Answers = {{"http://m1/patch.zip", {.Body = kPackage}}};
    EXPECT_EQ(Asked(entry, got).size(), 4u);
    EXPECT_FALSE(got);  // not the digest named
}

// The sources the run tells it fetches from, by name.
class TToldSources : public qb::TRunObserver {
  public:
    void FetchingFrom(const std::string&, qb::TPackageSource source, bool) override {
        Told.push_back(qb::PackageSourceName(source));
    }
    std::vector<std::string> Told;
};

const std::string kServer = "http://vendor/p/patch.zip";

// The URLs of a case's words: the server, the mirrors the descriptor names
// and the practice's source (by http and by https).
std::string UrlOf(const std::string& word) {
    const std::map<std::string, std::string> urls = {{"server", kServer},
                                                     {"m1", "http://m1/patch.zip"},
                                                     {"m2", "http://m2/patch.zip"},
                                                     {"lan", "http://lan/quorbel/patch.zip"},
                                                     {"lan-tls", "https://lan/quorbel/patch.zip"}};
    const auto url = urls.find(word);
    return url != urls.end() ? url->second : "no URL for " + word;
}

std::vector<std::string> Words(const std::string& text) {
    std::vector<std::string> words;
    std::istringstream in(text);
    for (std::string word; in >> word;) {
        words.push_back(word);
    }
    return words;
}

std::vector<std::string> UrlsOf(const std::string& text) {
    std::vector<std::string> urls;
    for (const std::string& word : Words(text)) {
        urls.push_back(UrlOf(word));
    }
    return urls;
}

// "server=package m1=other": what the network answers, by URL.
std::map<std::string, qbtest::TScriptedAnswer> AnswersOf(const std::string& text) {
    const std::map<std::string, qbtest::TScriptedAnswer> answers = {
        {"package", {.Body = kPackage}},
        {"other", {.Body = "other bytes"}},
        {"stop", {.Stops = true}}};
    std::map<std::string, qbtest::TScriptedAnswer> byUrl;
    for (const std::string& word : Words(text)) {
        const size_t eq = word.find('=');
        byUrl[UrlOf(word.substr(0, eq))] = answers.at(word.substr(eq + 1));
    }
    return byUrl;
}

struct TChainCase {
    const char* name;
    // The practice's source (PackageSource), "" none.
    const char* practice;
    // Words of what holds: "digest" (the entry names the package's
    // SHA-256), "cached" (the cache holds the package), "media" (the run is
    // from media that hold it), "check-every" (every source's package is
    // checked against the digest).
    const char* given;
    // What the network answers ("server=package m1=other"); a 404 elsewhere.
    const char* answers;
    // What the network was asked, in order, and the sources told.
    const char* asked;
    const char* told;
    // Where the package came from; "" for a failure.
    const char* from;
    // The failure's problem and the number of causes it sums up, or the
    // package's warning and its causes.
    qb::TProblemId problem;
    size_t causes;
    // The cache holds the package afterwards.
    bool kept;
};

// A failing case is named, not dumped.
void PrintTo(const TChainCase& c, std::ostream* out) {
    *out << c.name;
}

class PackageChainTest : public ::testing::TestWithParam<TChainCase> {
  protected:
    void SetUp() override {
        qbtest::SetUpSandboxProduct(sandbox.Root(), settings);
        kmtest::MakeTree(sandbox.Root() / "media",
                         {{"patch.zip", kPackage}, {"media.index", kServer + "\tpatch.zip\n"}});
        request.Settings.PublicKeys.clear();
    }
    km::TDir Config() const { return km::TDir::Open((sandbox.Root() / "data/config").string()); }
    void Cache() {
        kmtest::WriteTextFile(sandbox.Root() / "package.zip", kPackage);
        const km::TUniqueFd fd(::open((sandbox.Root() / "package.zip").c_str(), O_RDONLY));
        qb::TPackageCache(Config(), int64_t{1} << 30, qb::RealWorld().Clock)
            .Store(fd.Get(), km::Sha256Hex(kPackage));
    }
    bool Cached() {
        const km::TDir into = km::TDir::Open(sandbox.Root().string());
        return qb::TPackageCache(Config(), int64_t{1} << 30, qb::RealWorld().Clock)
            .Lookup(km::Sha256Hex(kPackage), into, "copy.zip")
            .Valid();
    }

    kmtest::Sandbox sandbox;
    qbtest::TMemorySettings settings;
    qbtest::TScriptedFetcher fetcher;
    TToldSources observer;
    qb::TRunRequest request;
};

TEST_P(PackageChainTest, AsksItsSourcesInOrderAndByTheirRules) {
    const TChainCase& c = GetParam();
    const std::vector<std::string> given = Words(c.given);
    const auto holds = [&given](const char* word) {
        return std::find(given.begin(), given.end(), word) != given.end();
    };
    if (*c.practice != '\0') {
        settings.Product["PackageSource"] = c.practice;
    }
    if (holds("cached")) {
        Cache();
    }
    if (holds("media")) {
        request.MediaDir = (sandbox.Root() / "media").string();
    }
    fetcher.Answers = AnswersOf(c.answers);
    qb::TConfigInfoXmlData entry;
    entry.Date = "D1";
    entry.Url = kServer;
    entry.Mirrors = UrlsOf("m1 m2");
    entry.Sha256 = holds("digest") ? km::Sha256Hex(kPackage) : "";

    const qb::TWorld world{fetcher, settings, qb::RealWorld().Clock};
    const qb::TRunStop stop({}, world.Clock, std::chrono::hours(1));
    qb::TProductFolders folders(settings);
    qb::TFollowUp followUp;
    {
        qb::TRunSetUp setUp(request, world, stop, &observer, folders, followUp);
        const qb::TResult<qb::TFetchedPackage> fetched =
            setUp.Sources().Fetch(entry, "patch", {.CheckEverySource = holds("check-every")});
        EXPECT_EQ(fetcher.Asked, UrlsOf(c.asked));
        EXPECT_EQ(observer.Told, Words(c.told));
        if (*c.from == '\0') {
            ASSERT_FALSE(fetched);
            EXPECT_EQ(fetched.Failure().Problem.Id, c.problem);
            EXPECT_EQ(fetched.Failure().Problem.Causes.size(), c.causes);
        } else {
            ASSERT_TRUE(fetched) << qb::ProblemTextGerman(fetched.Failure().Problem);
            EXPECT_STREQ(qb::PackageSourceName(fetched->Source), c.from);
            EXPECT_EQ(fetched->PracticeSourceProblem.Id, c.problem);
            EXPECT_EQ(fetched->PracticeSourceProblem.Causes.size(), c.causes);
        }
    }
    EXPECT_EQ(Cached(), c.kept);
}

using qb::TProblemId;

const TChainCase kChainCases[] = {
    {"WithoutADigestTheServerAlone", "http://lan/quorbel", "", "", "server", "server", "",
     TProblemId::DownloadFailed, 0, false},
    {"WithoutADigestABadPracticeSourceIsStillACause", "lan/quorbel", "", "", "server", "server", "",
     TProblemId::EverySourceFailed, 2, false},
    {"ACacheHitAsksNobody", "http://lan/quorbel", "digest cached", "", "", "cache", "cache",
     TProblemId::None, 0, true},
    {"ACacheMissTriesEverySourceInTurn", "http://lan/quorbel", "digest", "", "lan server m1 m2",
     "mirror server mirror mirror", "", TProblemId::EverySourceFailed, 4, false},
    {"ThePracticeSourceServesAndTheCacheKeepsIt", "http://lan/quorbel/", "digest", "lan=package",
     "lan", "mirror", "mirror", TProblemId::None, 0, true},
    {"AFailedPracticeSourceIsWarnedOf", "https://lan/quorbel", "digest", "server=package",
     "lan-tls server", "mirror server", "server", TProblemId::PracticeSourceFailed, 1, true},
    {"AnInvalidPracticeSourceIsWarnedOfNotAsked", "lan/quorbel", "digest", "m1=package",
     "server m1", "server mirror", "mirror", TProblemId::PracticeSourceInvalid, 0, true},
    {"AMirrorsOtherBytesAreNoPackage", "", "digest", "m1=other", "server m1 m2",
     "server mirror mirror", "", TProblemId::EverySourceFailed, 3, false},
    {"TheServersBytesCountUncheckedAndAreNotKept", "", "digest", "server=other", "server", "server",
     "server", TProblemId::None, 0, false},
    {"CheckingEverySourceTheServersOtherBytesFail", "", "digest check-every",
     "server=other m2=package", "server m1 m2", "server mirror mirror", "mirror", TProblemId::None,
     0, true},
    {"AStopEndsTheChain", "http://lan/quorbel", "digest", "server=stop", "lan server",
     "mirror server", "", TProblemId::Stopped, 0, false},
    {"MediaAloneWhateverElseIsSet", "lan/quorbel", "digest media", "", "", "media", "media",
     TProblemId::None, 0, true},
    {"MediaCountOnlyWithADigestAndNothingElseIsAsked", "http://lan/quorbel", "media", "", "",
     "media", "", TProblemId::DigestMismatch, 0, false},
    {"TheCacheComesBeforeMedia", "", "digest cached media", "", "", "cache", "cache",
     TProblemId::None, 0, true},
};

INSTANTIATE_TEST_SUITE_P(Chain, PackageChainTest, ::testing::ValuesIn(kChainCases),
                         [](const ::testing::TestParamInfo<TChainCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
