// The window with the real update worker, as start-up joins them: the
// worker runs before anything is shown, and what it reports is put into
// words by the window, in the language the user has when the box appears.

#include <gtest/gtest.h>

#include <QMessageBox>

#include <cstdlib>
#include <filesystem>

#include "MainForm.h"
#include "UpdaterFollowUp.h"
#include "common/registry/KmRegistry.h"
#include "common/thread/ThreadManager.h"
#include "quorbel/model/Product.h"
#include "quorbel/run/ConfigUpdaterThread.h"
#include "support/FileTree.h"
#include "support/Sandbox.h"
#include "support/TestHttpServer.h"
#include "support/ZipFixture.h"
#include "support/ui/UiTestSupport.h"

namespace {

namespace fs = std::filesystem;

// Runs the real worker with settings as start-up does (installer mode),
// then shows the window, in language when given (else the worker's), and
// returns the boxes it showed once it closed.
std::vector<kmtest::TSeenBox> RunAndShow(const qb::TUpdaterSettings& settings,
                                         const char* language) {
    ThreadManager = std::make_unique<km::TThreadManager>();
    km::CreateManagedThread<qb::TConfigUpdaterThread>(qb::kUpdaterThreadId, ThreadManager.get(),
                                                      true, true, qb::kInstallerProject, settings);
    EXPECT_TRUE(
        kmtest::ProcessEventsUntil([] { return !ThreadManager->IsRunning(qb::kUpdaterThreadId); }));
    if (language != nullptr) {
        kmtest::UseLanguage(language);
    }
    kmtest::TBoxAnswerer answerer;
    QPointer<TMainForm> form =
        &km::TKmForm::CreateForm<TMainForm>(&ReadUpdaterFollowUp, &ReadUpdaterResultText);
    form->SetEstimatedTime(1);
    form->show();
    EXPECT_TRUE(kmtest::ProcessEventsUntil([&form] { return form.isNull(); }));
    std::vector<kmtest::TSeenBox> boxes = answerer.Boxes();
    ThreadManager.reset();
    return boxes;
}

TEST(UpdaterWindow, TheBoxIsInTheLanguageTheUserHasWhenItAppears) {
    kmtest::Sandbox sandbox;
    km::SetRegistryRoot(qb::kProductRegistryKey);
    kmtest::MakeTree(sandbox.Root() / "data/config/dev", {{"d.txt", "old"}});
    ASSERT_TRUE(km::WriteRegString("DatabaseDir", (sandbox.Root() / "data").string(),
                                   qb::kProductRegistryKey));
    kmtest::TestHttpServer server;
    kmtest::WriteTextFile(
        sandbox.Root() / "server/qbdata" / qb::kInstallerProject / "configinfo.xml",
        "<c><dev><date>20261211<!-- x --></date><url>dev.zip</url></dev></c>");
    server.ServeDirectory(sandbox.Root() / "server", "/");

    const kmtest::TLanguageGuard languageGuard;
    struct TCase {
        const char* language;  // while the box is shown; the worker runs in German
        const char* text;
        const char* caption;
    };
    const TCase cases[] = {
        {"en",
         "The update was not successful (-1).\n\nElement \"date\" does not contain a single text "
         "node",
         "Error"},
        {"de",
         "Der Aktualisierungsvorgang war nicht erfolgreich (-1).\n\nElement \"date\" enthält "
         "keinen einzelnen Textknoten",
         "Fehler"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.language);
        kmtest::UseLanguage("de");
        qb::TUpdaterSettings settings;
        settings.ConfigServerRoot = server.BaseUrl();
        const std::vector<kmtest::TSeenBox> boxes = RunAndShow(settings, c.language);
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0].text, c.text);
        EXPECT_EQ(boxes[0].caption, c.caption);
    }
}

// What the box says after the real worker's run: the message of the last
// package that could not be installed stays, whatever the other types did
// afterwards, and is never replaced by another code's cause.
TEST(UpdaterWindow, TheBoxKeepsTheLastPackageThatCouldNotBeInstalled) {
    const struct {
        const char* name;
        bool server;
        std::string descriptor;  // of the server
        bool damagedPatchWaits;
        bool devWaits;
        const char* text;
    } cases[] = {
        {"patch damaged, then the install download fails", true,
         "<c><patch><date>1</date><url>patch.zip</url></patch>"
         "<install><date>1</date><url>missing.zip</url></install></c>",
         false, false,
         "Der Aktualisierungsvorgang war nicht erfolgreich (-302).\n\nUnhandled Archive Type"},
        {"a damaged waiting patch and no descriptor", false, "", true, true,
         "Der Aktualisierungsvorgang war nicht erfolgreich (1).\n\nUnhandled Archive Type"},
        {"a damaged waiting patch, then its download installs", true,
         "<c><patch><date>1</date><url>good.zip</url></patch></c>", true, false,
         "Der Aktualisierungsvorgang war nicht erfolgreich (2).\n\nUnhandled Archive Type"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kmtest::Sandbox sandbox;
        km::SetRegistryRoot(qb::kProductRegistryKey);
        kmtest::MakeTree(sandbox.Root() / "data/config/dev", {{"d.txt", "old"}});
        kmtest::MakeTree(sandbox.Root() / "data/config/patch", {});
        kmtest::MakeTree(sandbox.Root() / "install", {{"app.bin", "v1"}});
        ASSERT_TRUE(km::WriteRegString("DatabaseDir", (sandbox.Root() / "data").string(),
                                       qb::kProductRegistryKey));
        ASSERT_TRUE(km::WriteRegString("InstallDir", (sandbox.Root() / "install").string(),
                                       qb::kProductRegistryKey));
        const fs::path project = sandbox.Root() / "server/qbdata" / qb::kInstallerProject;
        kmtest::WriteTextFile(project / "configinfo.xml", c.descriptor);
        kmtest::WriteTextFile(project / "patch.zip", "<html>not a package</html>");
        kmtest::WriteZip(project / "good.zip", {{"patch/app.bin", "v2"}});
        if (c.damagedPatchWaits) {
            kmtest::WriteTextFile(sandbox.Root() / "data/config/patch/patch.zip", "damaged");
        }
        if (c.devWaits) {
            kmtest::WriteZip(sandbox.Root() / "data/config/dev/dev.zip", {{"dev/d.txt", "new"}});
        }
        kmtest::TestHttpServer server;
        server.ServeDirectory(sandbox.Root() / "server", "/");
        const kmtest::TLanguageGuard languageGuard;
        kmtest::UseLanguage("de");
        qb::TUpdaterSettings settings;
        settings.ConfigServerRoot = c.server ? server.BaseUrl() : "http://127.0.0.1:1";
        const std::vector<kmtest::TSeenBox> boxes = RunAndShow(settings, nullptr);
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0].text, c.text);
    }
}

// A release the product's check fails on is taken back, and the box says so
// in the user's language, with the check's status and its last words.
TEST(UpdaterWindow, TheBoxSaysTheUpdateWasTakenBackAfterAFailedSelfCheck) {
    kmtest::Sandbox sandbox;
    km::SetRegistryRoot(qb::kProductRegistryKey);
    kmtest::MakeTree(sandbox.Root() / "data/config/dev", {{"d.txt", "old"}});
    kmtest::MakeTree(sandbox.Root() / "install", {{"app.bin", "v1"}});
    ASSERT_TRUE(km::WriteRegString("DatabaseDir", (sandbox.Root() / "data").string(),
                                   qb::kProductRegistryKey));
    ASSERT_TRUE(km::WriteRegString("InstallDir", (sandbox.Root() / "install").string(),
                                   qb::kProductRegistryKey));
    const fs::path project = sandbox.Root() / "server/qbdata" / qb::kInstallerProject;
    kmtest::WriteTextFile(project / "configinfo.xml",
                          "<c><patch><date>1</date><url>good.zip</url></patch>"
                          "<check><program>check.sh</program><timeout>20</timeout></check></c>");
    kmtest::WriteZip(project / "good.zip", {{"patch/app.bin", "v2"}});
    kmtest::TestHttpServer server;
    server.ServeDirectory(sandbox.Root() / "server", "/");
    const kmtest::TLanguageGuard languageGuard;
    // The check starts in the installation folder. One fails on the new
    // release alone: the version put back passes and may be used. The other
    // fails on every version, the one put back too.
    const std::string newFails =
        "#!/bin/sh\nif [ \"$(cat app.bin)\" = v2 ]; then echo \"app.bin cannot start\"; exit 3; "
        "fi\nexit 0\n";
    const std::string allFail = "#!/bin/sh\necho \"app.bin cannot start\"\nexit 3\n";
    const std::string de =
        "Der Aktualisierungsvorgang war nicht erfolgreich (-100111).\n\nDie Aktualisierung wurde "
        "zurückgenommen: Die Selbstprüfung des Produkts ist fehlgeschlagen (Status 3). app.bin "
        "cannot start\n\n";
    const std::string en =
        "The update was not successful (-100111).\n\nThe update was taken back: the product's "
        "self-check failed (status 3). app.bin cannot start\n\n";
    const struct {
        const char* language;
        const std::string& check;
        std::string text;
    } cases[] = {
        {"de", newFails,
         de + "Die vorherige Version ist wiederhergestellt und kann verwendet werden."},
        {"en", newFails, en + "The previous version is back and can be used."},
        {"de", allFail,
         de + "Die vorherige Version ist wiederhergestellt, hat ihre Selbstprüfung aber ebenfalls "
              "nicht bestanden."},
        {"en", allFail,
         en + "The previous version is back, but its self-check did not pass either."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.language) +
                     (&c.check == &newFails ? ", new fails" : ", all fail"));
        kmtest::WriteTextFile(sandbox.Root() / "install/check.sh", c.check);
        fs::permissions(sandbox.Root() / "install/check.sh", fs::perms(0755));
        // Taken back in the case before: offered again only when forgotten.
        km::WriteRegString(std::string("rolledback.") + qb::kInstallerProject + ".patch", "",
                           qb::kProductRegistryKey);
        kmtest::UseLanguage(c.language);
        qb::TUpdaterSettings settings;
        settings.ConfigServerRoot = server.BaseUrl();
        const std::vector<kmtest::TSeenBox> boxes = RunAndShow(settings, nullptr);
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0].text, c.text);
        EXPECT_EQ(kmtest::ReadTextFile(sandbox.Root() / "install/app.bin"), "v1");
    }
}

// What happened is what the box says, whatever the administrator holds and
// whatever the product's folders lack: a hold decides only what would be
// installed, and a missing data folder fails only the types whose packages
// wait or live there (dev, partner, patch); the install package never needs
// it and installs.
TEST(UpdaterWindow, HoldsAndAMissingDataFolderNeverHideWhatHappened) {
    const std::string connection =
        "Die Internet-Verbindung wurde unterbrochen oder ist zurzeit nicht verfügbar. \n\nZur "
        "Aktualisierung ist aktive eine Internetverbindung notwendig!";
    const struct {
        const char* name;
        bool server;
        const char* held;
        bool dataFolder;
        std::string text;  // the box, "" for none
        bool followUp;     // the install package's program ran
    } cases[] = {
        {"offline, install held", false, "install", true, connection, false},
        {"offline, patch and install held", false, "patch,install", true, connection, false},
        {"offline, every type held", false, "dev,partner,patch,install", true, connection, false},
        {"offline, no data folder", false, "", false, connection, false},
        {"online, no data folder: the install package installs", true, "", false, "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kmtest::Sandbox sandbox;
        km::SetRegistryRoot(qb::kProductRegistryKey);
        const fs::path data = sandbox.Root() / "data";
        const fs::path marker = sandbox.Root() / "follow-up-ran";
        if (c.dataFolder) {
            kmtest::MakeTree(data / "config/dev", {{"d.txt", "old"}});
        }
        kmtest::MakeTree(sandbox.Root() / "install", {{"app.bin", "v1"}});
        ASSERT_TRUE(km::WriteRegString("DatabaseDir", data.string(), qb::kProductRegistryKey));
        ASSERT_TRUE(km::WriteRegString("InstallDir", (sandbox.Root() / "install").string(),
                                       qb::kProductRegistryKey));
        ASSERT_TRUE(km::WriteRegString("HoldTypes", c.held, qb::kProductRegistryKey));
        const fs::path project = sandbox.Root() / "server/qbdata" / qb::kInstallerProject;
        kmtest::WriteTextFile(project / "configinfo.xml",
                              "<c><dev><date>2</date><url>dev.zip</url></dev>"
                              "<patch><date>2</date><url>patch.zip</url></patch>"
                              "<install><date>2</date><url>install.zip</url><torun>run.sh</torun>"
                              "<runparams>" +
                                  marker.string() + "</runparams></install></c>");
        kmtest::WriteZip(project / "dev.zip", {{"dev/d.txt", "new"}});
        kmtest::WriteZip(project / "patch.zip", {{"patch/app.bin", "v2"}});
        kmtest::WriteZip(project / "install.zip",
                         {kmtest::ZipEntrySpec("install/run.sh", "#!/bin/sh\necho ran > \"$1\"\n")
                              .WithUnixMode(0100755)});
        kmtest::TestHttpServer server;
        server.ServeDirectory(sandbox.Root() / "server", "/");
        const kmtest::TLanguageGuard languageGuard;
        kmtest::UseLanguage("de");
        qb::TUpdaterSettings settings;
        settings.ConfigServerRoot = c.server ? server.BaseUrl() : "http://127.0.0.1:1";
        const std::vector<kmtest::TSeenBox> boxes = RunAndShow(settings, nullptr);
        ASSERT_EQ(boxes.size(), c.text.empty() ? 0u : 1u);
        if (!c.text.empty()) {
            EXPECT_EQ(boxes[0].text, c.text);
        }
        if (c.followUp) {
            // Started without waiting: it may still be writing.
            EXPECT_TRUE(kmtest::ProcessEventsUntil([&] { return fs::exists(marker); }));
        } else {
            EXPECT_FALSE(fs::exists(marker));
        }
        EXPECT_EQ(kmtest::ReadTextFile(sandbox.Root() / "install/app.bin"), "v1");
        // A missing data folder is reported, never made up.
        EXPECT_EQ(fs::exists(data), c.dataFolder);
    }
}

}  // namespace
