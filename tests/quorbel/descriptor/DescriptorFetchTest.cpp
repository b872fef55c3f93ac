// Which descriptor a run reads, and where its signatures come from, with a
// server that answers each file as the case needs and records what it is
// asked.

#include "quorbel/descriptor/DescriptorFetch.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "MemorySettings.h"
#include "SandboxProduct.h"
#include "ScriptedFetcher.h"
#include "common/crypto/Crypto.h"
#include "quorbel/model/ProductFolders.h"
#include "quorbel/run/RunSetUp.h"
#include "support/Sandbox.h"

namespace {

// A descriptor whose patch has the date date.
std::string DescriptorDated(const std::string& date) {
    return "<configinfo><patch><date>" + date + "</date><url>p.zip</url></patch></configinfo>";
}

// How the server answers a file: its text, an HTTP status, or a stop.
class DescriptorFetchTest : public ::testing::Test {
  protected:
    void SetUp() override {
        qbtest::SetUpSandboxProduct(sandbox.Root(), settings);
        request.Settings.PublicKeys.clear();
        request.Settings.RootKeys.clear();
        fetcher.ByFileName = true;
    }

    // The descriptor of channel ("" the common one) with a fresh run set-up.
    qb::TDescriptor Fetched(const std::string& channel) {
        const qb::TWorld world{fetcher, settings, qb::RealWorld().Clock};
        const qb::TRunStop stop({}, world.Clock, std::chrono::hours(1));
        qb::TProductFolders folders(settings);
        qb::TFollowUp followUp;
        qb::TRunSetUp setUp(request, world, stop, nullptr, folders, followUp);
        fetcher.Asked.clear();
        return qb::DownloadConfigInfoXml(setUp.Context(), {channel, false}, false);
    }

    kmtest::Sandbox sandbox;
    qbtest::TMemorySettings settings;
    qbtest::TScriptedFetcher fetcher;
    qb::TRunRequest request;
};

// Only a channel the server does not publish (404) falls back to the common
// descriptor: any other failure is the channel's, and a machine on it never
// installs what the common descriptor offers instead.
TEST_F(DescriptorFetchTest, AChannelFallsBackToTheCommonDescriptorOnlyWhereItHasNone) {
    const std::string common = "configinfo.xml";
    const std::string beta = "configinfo.beta.xml";
    const struct {
        const char* name;
        const char* channel;
        std::map<std::string, qbtest::TScriptedAnswer> answers;
        std::vector<std::string> asked;
        // The patch's date read, or the failure's kind and its URL's file.
        const char* date;
        qb::TTypeResult result;
        const char* failedFile;
    } cases[] = {
        {"common", "", {{common, {DescriptorDated("C")}}}, {common}, "C", {}, ""},
        {"own",
         "beta",
         {{beta, {DescriptorDated("B")}}, {common, {DescriptorDated("C")}}},
         {beta},
         "B",
         {},
         ""},
        {"none published", "beta", {{common, {DescriptorDated("C")}}}, {beta, common}, "C", {}, ""},
        {"server error",
         "beta",
         {{beta, {"", 503}}, {common, {DescriptorDated("C")}}},
         {beta},
         "",
         qb::TTypeResult::NoDescriptor,
         "configinfo.beta.xml"},
        {"forbidden",
         "beta",
         {{beta, {"", 403}}, {common, {DescriptorDated("C")}}},
         {beta},
         "",
         qb::TTypeResult::NoDescriptor,
         "configinfo.beta.xml"},
        {"stopped",
         "beta",
         {{beta, {"", 200, true}}, {common, {DescriptorDated("C")}}},
         {beta},
         "",
         qb::TTypeResult::DescriptorStopped,
         ""},
        {"neither", "beta", {}, {beta, common}, "", qb::TTypeResult::NoDescriptor, common.c_str()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fetcher.Answers = c.answers;
        const qb::TDescriptor descriptor = Fetched(c.channel);
        EXPECT_EQ(fetcher.Asked, c.asked);
        if (*c.date != '\0') {
            ASSERT_TRUE(descriptor) << qb::ProblemTextGerman(descriptor.Failure().Problem);
            EXPECT_EQ(descriptor.Value()->ReadEntry("patch").Date, c.date);
            continue;
        }
        ASSERT_FALSE(descriptor);
        EXPECT_EQ(descriptor.Failure().Result, c.result);
        if (*c.failedFile != '\0') {
            EXPECT_EQ(descriptor.Failure().Problem.Id, qb::TProblemId::DescriptorDownloadFailed);
            ASSERT_FALSE(descriptor.Failure().Problem.Args.empty());
            const std::string url = descriptor.Failure().Problem.Args.front();
            EXPECT_EQ(url.substr(url.rfind('/') + 1), c.failedFile);
        }
    }
}

// The signatures are fetched beside the descriptor that was read, under the
// name the threshold asks for: after a channel's fallback, those of the
// common descriptor, never the channel's.
TEST_F(DescriptorFetchTest, SignaturesComeFromBesideTheDescriptorRead) {
    request.Settings.PublicKeys = {km::EncodeBase64(std::string(32, 'k'))};
    const std::string common = "configinfo.xml";
    const std::string beta = "configinfo.beta.xml";
    const struct {
        const char* channel;
        int threshold;
        std::map<std::string, qbtest::TScriptedAnswer> answers;
        std::vector<std::string> asked;
    } cases[] = {
        {"", 1, {{common, {DescriptorDated("C")}}}, {common, common + ".sig"}},
        {"", 2, {{common, {DescriptorDated("C")}}}, {common, common + ".sigs"}},
        {"beta", 1, {{beta, {DescriptorDated("B")}}}, {beta, beta + ".sig"}},
        {"beta", 2, {{common, {DescriptorDated("C")}}}, {beta, common, common + ".sigs"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.channel) + " " + std::to_string(c.threshold));
        request.Settings.SignatureThreshold = c.threshold;
        fetcher.Answers = c.answers;
        const qb::TDescriptor descriptor = Fetched(c.channel);
        EXPECT_EQ(fetcher.Asked, c.asked);
        // No signature at all: refused as unsigned.
        ASSERT_FALSE(descriptor);
        EXPECT_EQ(descriptor.Failure().Result, qb::TTypeResult::Refused);
        EXPECT_EQ(descriptor.Failure().Problem.Id, qb::TProblemId::DescriptorNotSigned);
    }
}

}  // namespace
