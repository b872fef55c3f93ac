#include "Command.h"

#include <cstdio>
#include <exception>

#include "PublishArgs.h"
#include "Publisher.h"
#include "ReleaseSettings.h"
#include "SigningKey.h"
#include "Verifier.h"
#include "quorbel/integrity/DescriptorSignature.h"

namespace qbpublish {
namespace {

const char* const kUsage =
    "usage: qbpublish [options] SOURCE OUT\n"
    "       qbpublish verify DIR [--key PUBLIC]...\n"
    "       qbpublish resign OUT --sign-key KEYFILE [--sign-key KEYFILE]... [--expires DAYS]\n"
    "       qbpublish keygen KEYFILE\n"
    "       qbpublish pubkey KEYFILE\n"
    "\n"
    "SOURCE holds one folder per update type (dev, partner, patch, install); each\n"
    "becomes OUT/<type>.zip with that folder as its one top-level folder. OUT also\n"
    "receives configinfo.xml, which announces every package with its sha256 and\n"
    "size. Files are written under new names and renamed into place, packages\n"
    "first; packages the release no longer names are removed.\n"
    "\n"
    "options:\n"
    "  --date STAMP            publication stamp of every package that changed (default:\n"
    "                          now, UTC); 1 to 32 letters, digits, \"-\", \".\" or \":\".\n"
    "                          A type whose files, program and parameters did not change\n"
    "                          since the release in OUT keeps its stamp and package\n"
    "  --date TYPE=STAMP       the stamp of TYPE's package, published even unchanged\n"
    "                          (repeatable)\n"
    "  --marker                name packages as #QBCONFIGDIR#<type>.zip (default: <type>.zip)\n"
    "  --base-url URL          name packages as URL/<type>.zip (served from elsewhere)\n"
    "  --mirror URL            name URL/<type>.zip as a further source (repeatable)\n"
    "  --delta-base DATE=DIR   also write <type>-delta-DATE.zip per type (but install):\n"
    "                          what turns the release of DATE, whose SOURCE folder was\n"
    "                          DIR, into this one (repeatable; none larger than half\n"
    "                          the package)\n"
    "  --password TYPE=TEXT    protect the package of TYPE with traditional ZIP encryption\n"
    "  --torun TYPE=PATH       program to start after TYPE was installed\n"
    "  --runparams TYPE=TEXT   its parameters\n"
    "  --sign-key KEYFILE      sign with this Ed25519 key (PKCS#8 PEM): the descriptor gets\n"
    "                          a published time and configinfo.xml.sig its signature;\n"
    "                          repeated, configinfo.xml.sigs gets every key's signature\n"
    "                          (for products that need more than one)\n"
    "  --expires DAYS          a signed descriptor expires DAYS after now (default 7, at\n"
    "                          most 366): products refuse it after that, so a frozen\n"
    "                          server cannot hold them at an old release\n"
    "  --published STAMP       the published time, YYYY-MM-DDTHH:MM:SSZ (default: now);\n"
    "                          a time ahead of this machine's clock is refused\n"
    "  --supersede STAMP       a published time accepted by mistake that this release\n"
    "                          supersedes (products that accepted it take this one once)\n"
    "  --health-check 'PROGRAM [PARAMS]'\n"
    "                          the product's self-check after an update: PROGRAM, relative\n"
    "                          to the installation folder, with PARAMS; a release it fails\n"
    "                          on is taken back (\"\" for none)\n"
    "  --health-timeout S      the self-check's time limit, 1 to 600 seconds (default 60)\n"
    "  --settings FILE         release settings kept between publishes: read as the\n"
    "                          defaults, written back with what the command line gives\n"
    "                          (the key, base URL, mirrors, delta bases, self-check,\n"
    "                          per-type values; paths made absolute). An empty value\n"
    "                          removes a setting:\n"
    "                          --base-url \"\", --sign-key \"\", --torun TYPE=; --mirror \"\"\n"
    "                          and --delta-base \"\" remove every mirror or delta base\n"
    "\n"
    "verify checks DIR (a folder, or the http(s) URL of a server's copy of it) as\n"
    "the updater will: the descriptor, its signature by one of the --key lines (raw\n"
    "base64 or what openssl pkey -pubout prints), and the size and sha256 of every\n"
    "package, mirror copy and delta it names (fetching those served from\n"
    "elsewhere). Exit 0 when everything is right, 1 otherwise.\n"
    "\n"
    "resign signs the descriptor in OUT anew with a new expiry and changes nothing\n"
    "else (a daily job keeps a release alive that way).\n"
    "\n"
    "keygen writes a new Ed25519 key to KEYFILE (mode 0600, never over an existing\n"
    "file) and prints its public key line; pubkey prints the public key line of an\n"
    "existing key: the line a build takes in QB_UPDATE_PUBLIC_KEYS.\n"
    "  --help                  this text\n";

int Fail(const std::string& message) {
    std::fprintf(stderr, "qbpublish: %s\n", message.c_str());
    return 1;
}

int KeyCommand(const std::vector<std::string>& args) {
    const std::string& command = args[0];
    if (args.size() != 2) {
        return Fail(command + " takes one KEYFILE\n\n" + kUsage);
    }
    try {
        std::string pem;
        std::printf("%s\n", (command == "keygen" ? GenerateSigningKey(args[1])
                                                 : ReadSigningKey(args[1], pem))
                                .c_str());
        return 0;
    } catch (const std::exception& e) {
        return Fail(e.what());
    }
}

int VerifyCommand(const std::vector<std::string>& args) {
    std::string dir;
    std::vector<std::string> keyLines;
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--key" && i + 1 < args.size()) {
            keyLines.push_back(args[++i]);
        } else if (dir.empty() && !arg.starts_with("--")) {
            dir = arg;
        } else {
            return Fail("unexpected argument \"" + arg + "\"\n\n" + kUsage);
        }
    }
    if (dir.empty()) {
        return Fail(std::string("verify needs DIR\n\n") + kUsage);
    }
    try {
        const TVerifyResult result = Verify(dir, qb::DecodePublicKeys(keyLines));
        for (const std::string& line : result.Lines) {
            std::printf("%s\n", line.c_str());
        }
        return result.Ok ? 0 : 1;
    } catch (const std::exception& e) {
        return Fail(e.what());
    }
}

int ResignCommand(const std::vector<std::string>& args) {
    std::string dir;
    std::vector<std::string> keyFiles;
    int days = kDefaultExpiresDays;
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--sign-key" && i + 1 < args.size()) {
            keyFiles.push_back(args[++i]);
        } else if (arg == "--expires" && i + 1 < args.size()) {
            days = ParseExpiresDays(args[++i]);
            if (days == 0) {
                return Fail("--expires takes 1 to 366 days, not \"" + args[i] + "\"");
            }
        } else if (dir.empty() && !arg.starts_with("--")) {
            dir = arg;
        } else {
            return Fail("unexpected argument \"" + arg + "\"\n\n" + kUsage);
        }
    }
    if (dir.empty() || keyFiles.empty()) {
        return Fail(std::string("resign needs OUT and --sign-key\n\n") + kUsage);
    }
    try {
        TPublishOptions keys;
        ReadSigningKeys(keyFiles, keys);
        Resign(dir, keys.SignKeyPem, keys.MoreSignKeyPems, days);
        std::printf("signed %s anew, expires in %d days\n", dir.c_str(), days);
        return 0;
    } catch (const std::exception& e) {
        return Fail(e.what());
    }
}

int PublishCommand(const std::vector<std::string>& args) {
    std::string error;
    std::optional<TPublishArgs> parsed = ParsePublishArgs(args, error);
    if (!parsed) {
        return Fail(error + "\n\n" + kUsage);
    }
    if (parsed->Help) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    TPublishOptions& options = parsed->Options;
    if (options.Date.empty()) {
        options.Date = CurrentDateStamp();
    }
    try {
        const TReleaseSettings settings =
            Merge(parsed->SettingsFile.empty() ? TReleaseSettings()
                                               : LoadReleaseSettings(parsed->SettingsFile),
                  parsed->Given);
        ApplyTypes(settings, parsed->Given, options.SourceDir, options);
        options.BaseUrl = settings.BaseUrl;
        options.Mirrors = settings.Mirrors;
        options.UrlStyle = settings.Marker ? TUrlStyle::Marker : TUrlStyle::Relative;
        options.DeltaBases = DeltaBasesOf(settings);
        options.Check = HealthCheckOf(settings);
        options.KeepUnchanged = true;
        if (!settings.SignKeys.empty()) {
            ReadSigningKeys(settings.SignKeys, options);
        } else if (!options.Published.empty()) {
            return Fail("--published needs --sign-key");
        }
        const TPublishResult result = Publish(options);
        if (!parsed->SettingsFile.empty()) {
            SaveReleaseSettings(parsed->SettingsFile, settings);
        }
        for (const std::string& warning : result.Warnings) {
            std::fprintf(stderr, "qbpublish: warning: %s\n", warning.c_str());
        }
        std::string dates;
        for (const std::string& date : result.Dates) {
            dates += (dates.empty() ? "" : ", ") + date;
        }
        std::printf("published %s to %s (%s)\n", result.Types.c_str(), options.OutDir.c_str(),
                    dates.c_str());
        if (!result.Kept.empty()) {
            std::string kept;
            for (const std::string& type : result.Kept) {
                kept += (kept.empty() ? "" : " ") + type;
            }
            std::printf("unchanged, kept with their package and date: %s\n", kept.c_str());
        }
        return 0;
    } catch (const std::exception& e) {
        return Fail(e.what());
    }
}

}  // namespace

int RunCommand(const std::vector<std::string>& args) {
    const std::string command = args.empty() ? "" : args[0];
    if (command == "keygen" || command == "pubkey") {
        return KeyCommand(args);
    }
    if (command == "verify") {
        return VerifyCommand(args);
    }
    if (command == "resign") {
        return ResignCommand(args);
    }
    return PublishCommand(args);
}

}  // namespace qbpublish
