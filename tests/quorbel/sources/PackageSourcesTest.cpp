// The one list of sources a package comes from, with a fetcher that records
// what it is asked and answers as each case needs.

#include "quorbel/sources/PackageSources.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "MemorySettings.h"
#include "quorbel/model/ProductFolders.h"
#include "quorbel/run/RunSetUp.h"
#include "support/FileTree.h"
#include "support/Sandbox.h"

namespace {

class TRecordingFetcher : public qb::IFetcher {
  public:
    qb::TFetchResult Fetch(const std::string& url, const km::TDir& dir, const std::string& name,
                           const qb::TFetchOptions&, const std::function<void(int64_t)>&,
                           const std::function<bool()>&) override {
        Asked.push_back(url);
        qb::TFetchResult result;
        if (url == Serves) {
            kmtest::WriteTextFile(dir.PathOf(name), "the package");
            result.Status = qb::TFetchResult::TStatus::Done;
            result.Size = 11;
        } else {
            result.Status = url == Stops ? qb::TFetchResult::TStatus::Stopped
                                         : qb::TFetchResult::TStatus::Failed;
            result.Text = "404";
            result.HttpStatus = 404;
        }
        return result;
    }
    std::vector<std::string> Asked;
    std::string Serves;
    std::string Stops;
};

class PackageSourcesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        settings.Product["DatabaseDir"] = (sandbox.Root() / "data").string();
        settings.Product["InstallDir"] = (sandbox.Root() / "install").string();
        kmtest::MakeTree(sandbox.Root() / "data/config", {});
        kmtest::MakeTree(sandbox.Root() / "install", {});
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
    TRecordingFetcher fetcher;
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
    fetcher.Stops = entry.Url;
    EXPECT_EQ(Asked(entry, got),
              (std::vector<std::string>{"http://lan/quorbel/patch.zip", entry.Url}));
    fetcher.Stops.clear();
    fetcher.Serves = "http://m1/patch.zip";
    EXPECT_EQ(Asked(entry, got).size(), 4u);
    EXPECT_FALSE(got);  // not the digest named
}

}  // namespace
