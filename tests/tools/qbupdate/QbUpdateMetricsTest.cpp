// The nightly run's metrics where Debian's node exporter reads them. The
// package gives /var/lib/prometheus to the exporter's account, so its own
// textfile folder below it is refused (another account could change the
// way there); the folder the package makes, root's alone, is written, and
// a real prometheus-node-exporter reads it, pointed there as README says,
// or through a link from its own folder.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Publisher.h"
#include "QbUpdateRunner.h"
#include "common/base/SystemAccount.h"
#include "quorbel/model/Product.h"
#include "support/FileTree.h"
#include "support/PrometheusTools.h"
#include "support/Sandbox.h"
#include "support/TestHttpServer.h"

namespace {

namespace fs = std::filesystem;
using qbtest::TExit;

class QbUpdateMetricsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The exporter runs as its own account, as the package's unit runs
        // it: it must reach the folders below the sandbox.
        fs::permissions(sandbox.Root(), fs::perms(0755));
        server.emplace(kmtest::TTestServerOptions{.port = QBUPDATE_PORT});
        server->ServeDirectory(sandbox.Root() / "server", "/");
        const fs::path source = sandbox.Root() / "source";
        kmtest::MakeTree(source, {{"patch/app.bin", "v2"}});
        qbpublish::TPublishOptions options;
        options.SourceDir = source.string();
        options.OutDir = (sandbox.Root() / "server/qbdata" / qb::kInstallerProject).string();
        options.Date = "20261210";
        qbpublish::Publish(options);
    }
    TExit RunWithMetrics(const std::string& station, const fs::path& file) {
        return qbtest::RunOnWorkstation(sandbox.Root() / station, sandbox.Root() / station / "data",
                                        {"--no-follow-up", "--metrics", file.string()});
    }
    // /var/lib as Debian's packages leave it, below the sandbox.
    fs::path VarLib() const { return sandbox.Root() / "var/lib"; }

    kmtest::Sandbox sandbox;
    std::optional<kmtest::TestHttpServer> server;
};

TEST_F(QbUpdateMetricsTest, DebiansExporterReadsTheFolderThePackageMakes) {
    // Debian's layout: /var/lib/prometheus the exporter's account's, its
    // textfile folder below it root's.
    const fs::path debianFolder = VarLib() / "prometheus/node-exporter";
    fs::create_directories(debianFolder);
    fs::permissions(VarLib() / "prometheus", fs::perms(0755));
    if (::geteuid() == 0) {
        const std::optional<km::TAccount> other = km::AccountNamed("prometheus")
                                                      ? km::AccountNamed("prometheus")
                                                      : km::AccountNamed("nobody");
        ASSERT_TRUE(other);
        ASSERT_EQ(::chown((VarLib() / "prometheus").c_str(), other->Uid, other->Gid), 0);
        const TExit refused = RunWithMetrics("ws1", debianFolder / "qbupdate.prom");
        // The update went through; only the metrics could not be written,
        // and the text says where they go instead and how the exporter
        // finds them.
        EXPECT_EQ(refused.code, 1) << refused.out << refused.err;
        EXPECT_EQ(kmtest::ReadTextFile(sandbox.Root() / "ws1/install/app.bin"), "v2");
        for (const std::string& part :
             {"the metrics could not be written: " + (VarLib() / "prometheus").string() +
                  " belongs to another account",
              std::string("--metrics /var/lib/qbupdate/metrics/qbupdate.prom"),
              std::string("ARGS=\"--collector.textfile.directory=/var/lib/qbupdate/metrics\" in "
                          "/etc/default/prometheus-node-exporter")}) {
            EXPECT_NE(refused.err.find(part), std::string::npos) << part << "\n" << refused.err;
        }
        EXPECT_TRUE(fs::is_empty(debianFolder));
    }

    // The folder the package makes: root's (here: the running account's),
    // mode 0755, as every folder above it.
    const fs::path ours = VarLib() / "qbupdate/metrics";
    fs::create_directories(ours);
    fs::permissions(VarLib() / "qbupdate", fs::perms(0755));
    fs::permissions(ours, fs::perms(0755));
    const fs::path file = ours / "qbupdate.prom";
    const TExit written = RunWithMetrics("ws2", file);
    ASSERT_EQ(written.code, 0) << written.out << written.err;

    if (const std::optional<std::string> verdict = kmtest::PromtoolCheckMetrics(file)) {
        EXPECT_EQ(*verdict, "") << kmtest::ReadTextFile(file);
    }
    // The exporter pointed at our folder, and the exporter left on its own
    // folder with a link to our file: each serves the run's metrics, and no
    // error of its textfile collector.
    fs::create_symlink(file, debianFolder / "qbupdate.prom");
    for (const auto& [name, folder] :
         {std::pair{"pointed at our folder", ours}, std::pair{"a link in its own", debianFolder}}) {
        SCOPED_TRACE(name);
        const kmtest::NodeExporter exporter(folder);
        if (!exporter.Available()) {
            GTEST_SKIP() << exporter.Problem();
        }
        const std::string scraped = exporter.Scrape();
        for (const char* line : {"node_textfile_scrape_error 0\n", "qbupdate_result 2\n",
                                 "qbupdate_type_date_info{date=\"20261210\",type=\"patch\"} 1\n",
                                 "qbupdate_type_code{type=\"patch\"} 0\n"}) {
            EXPECT_NE(scraped.find(line), std::string::npos) << line << scraped;
        }
    }
}

}  // namespace
