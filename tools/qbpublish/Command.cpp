/*
 * Runs the qbpublish command line: RunCommand picks a handler by the first word, and that handler
 * parses its own words, checks what it needs, calls the routine that does the work and turns any
 * exception into a Fail message. Verify, resign and keys read their options through a
 * TCommandOption table, which ReadCommandWords walks into a per-command args struct whose Dir gets
 * the one operand. Publishing uses ParsePublishArgs instead. It merges the settings file under the
 * command line, may run the self-check first, reads the signing keys from the merged settings,
 * publishes, and only then writes the settings back. kUsage is appended to every argument error
 * and printed for --help.
 */
#include "Command.h"

#include <cstdio>
#include <exception>
#include <optional>

#include "CommandOption.h"
#include "CommandSupport.h"
#include "FieldCommands.h"
#include "KeyListWriter.h"
#include "PublishArgs.h"
#include "Publisher.h"
#include "ReleaseSettings.h"
#include "SignerCheck.h"
#include "SigningKey.h"
#include "TryCheck.h"
#include "Verifier.h"
#include "quorbel/integrity/DescriptorSignature.h"
#include "quorbel/integrity/KeyList.h"

namespace qbpublish {
namespace {

// The one usage text, shared by every command: appended after each argument error, printed alone
// for a publish --help, and handed to StatusCommand and WatchCommand.
const char* const kUsage =
    "usage: qbpublish [options] SOURCE OUT\n"
    "       qbpublish verify DIR [--key PUBLIC]... [--root PUBLIC]... [--root-threshold K]\n"
    "       qbpublish resign OUT (--sign-key KEYFILE... | --settings FILE) [--expires DAYS]\n"
    "       qbpublish keys --root-key KEYFILE [--root-key KEYFILE]... [--root PUBLIC]...\n"
    "                      [--new-root PUBLIC]...\n"
    "                      --online PUBLIC [--online PUBLIC]... --threshold K\n"
    "                      [--root-threshold K] [--expires DAYS] [--fast-forward] OUT\n"
    "       qbpublish status OUT [--json]\n"
    "       qbpublish watch OUT --log FILE [--log FILE]... (--sign-key KEYFILE... |\n"
    "                      --settings FILE) [--halt-above 2%] [--min-reports 20]\n"
    "                      [--halt-critical] [--expires DAYS] [--prom FILE] [--state FILE]\n"
    "                      [--project NAME] [--quiet]\n"
    "       qbpublish keygen KEYFILE\n"
    "       qbpublish pubkey KEYFILE [--fingerprint]\n"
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
    "  --rollout TYPE=WAVES    release TYPE in waves: PERCENT@OFFSET,... cumulative, the\n"
    "                          offsets (m, h, d) after the start, e.g. 1@1h,10@1d,100@6d;\n"
    "                          each practice takes it when its wave is reached\n"
    "  --rollout-start TIME    when the waves start, YYYY-MM-DDTHH:MM:SSZ (default: now)\n"
    "  --halt TYPE             nobody new takes TYPE's release (published unchanged)\n"
    "  --critical TYPE         TYPE's release skips the waves\n"
    "                          An unchanged type keeps its waves, halt and critical mark\n"
    "  --health-check 'PROGRAM [PARAMS]'\n"
    "                          the product's self-check after an update: PROGRAM, relative\n"
    "                          to the installation folder, with PARAMS; a release it fails\n"
    "                          on is taken back (\"\" for none)\n"
    "  --health-timeout S      the self-check's time limit, 1 to 600 seconds (default 60)\n"
    "  --try-check             run the self-check once against SOURCE first, as the\n"
    "                          product starts it, in SOURCE/patch (QB_INSTALL_DIR names\n"
    "                          it); nothing is published when it fails\n"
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
    "elsewhere). Where DIR holds a key list, its chain is walked from the --root\n"
    "lines, --root-threshold of them (default 1) as the build's QB_ROOT_THRESHOLD\n"
    "(or from version 1's own roots), and the newest list's online keys and\n"
    "threshold judge the descriptor. Exit 0 when everything is right, 1 otherwise.\n"
    "\n"
    "resign signs the descriptor in OUT anew with a new expiry and changes nothing\n"
    "else (a daily job keeps a release alive that way); --settings takes the keys\n"
    "from a release settings file. Publishing, resign and watch refuse a signing\n"
    "key that the newest key list in OUT does not name.\n"
    "\n"
    "status shows the release in OUT as it stands: per type its date, waves and\n"
    "where they are now, halt, critical mark and deltas; the descriptor's expiry,\n"
    "the key list's version, expiry, keys and thresholds, and who signed.\n"
    "\n"
    "watch counts the products' outcome reports (GET .../report/<project>/<type>/\n"
    "<date>/<outcome>?wave=N) in web server access logs (combined format), per\n"
    "release and wave, prints a table, and halts a published release (signed, new\n"
    "expiry) whose failure rate among the practices that took it lies above\n"
    "--halt-above (default 2%) with 95 % confidence, once --min-reports (default\n"
    "20) practices reported taking it. It reads only what each log gained since\n"
    "the last run (--state FILE, default below ~/.local/state/qbpublish/), one run\n"
    "at a time; it never takes a halt back, never halts again a release released\n"
    "after its halt, and halts a critical release only with --halt-critical\n"
    "(otherwise it warns and exits 2). --prom FILE writes the counts in\n"
    "Prometheus's text format; --quiet prints only what it did or warns of.\n"
    "\n"
    "keys writes the next version of the key list in OUT (keys.json and keys.N.json,\n"
    "each with its .sig) for products built with root keys (QB_ROOT_KEYS): the\n"
    "online keys that sign descriptors (--online, the lines pubkey prints) and how\n"
    "many must (--threshold), the root keys that sign the next version (the\n"
    "--root-key keys, or --new-root lines: a rotation is signed by keys of both)\n"
    "and how many must (--root-threshold, default 1). Every --root-key signs. The\n"
    "list expires after DAYS (default 365). --fast-forward makes products forget\n"
    "the last published time they accepted where the online keys change.\n"
    "\n"
    "keygen writes a new Ed25519 key to KEYFILE (mode 0600, never over an existing\n"
    "file) and prints its public key line; pubkey prints the public key line of an\n"
    "existing key: the line a build takes in QB_UPDATE_PUBLIC_KEYS; with\n"
    "--fingerprint its fingerprint, the form every command names keys by (the\n"
    "first 16 hexadecimal digits of the SHA-256 of the raw key).\n"
    "  --help                  this text\n";

// Handles keygen and pubkey. args[0] always exists here, because RunCommand calls this only after
// matching it.
int KeyCommand(const std::vector<std::string>& args) {
    const std::string& command = args[0];
    std::vector<std::string> rest(args.begin() + 1, args.end());
    // Only pubkey strips --fingerprint, and std::erase removes every copy of it. "pubkey
    // --fingerprint k.pem" leaves rest {"k.pem"} with fingerprint true. "keygen k.pem
    // --fingerprint" keeps the flag in rest, so the one-KEYFILE check below refuses it.
    const bool fingerprint = command == "pubkey" && std::erase(rest, "--fingerprint") > 0;
    // Exactly one word must remain, and it must not look like an option. A lone "--x" is refused
    // rather than taken as a file name.
    if (rest.size() != 1 || rest[0].starts_with("--")) {
        return Fail(command + " takes one KEYFILE\n\n" + kUsage);
    }
    try {
        std::string pem;
        // keygen writes a new key and returns its public key line; pubkey reads an existing one.
        // The PEM ReadSigningKey fills is not needed here.
        const std::string line =
            command == "keygen" ? GenerateSigningKey(rest[0]) : ReadSigningKey(rest[0], pem);
        // For a fingerprint, the printed line is decoded back into a key and the first decoded key
        // is fingerprinted. Otherwise the line itself is printed.
        std::printf("%s\n", fingerprint
                                ? qb::KeyFingerprint(qb::DecodePublicKeys({line}).front()).c_str()
                                : line.c_str());
        return 0;
    } catch (const std::exception& e) {
        return Fail(e.what());
    }
}

// What a verify command line gives.
struct TVerifyArgs {
    // The one operand. It stays empty when none was given, which VerifyCommand checks after
    // parsing.
    std::string Dir;
    std::vector<std::string> KeyLines;
    std::vector<std::string> RootLines;
    // How many --root keys must agree. 1 unless --root-threshold gives another.
    int RootThreshold = 1;
};

// Stores the value only where PositiveNumber yields one; otherwise the message quotes the rejected
// value, e.g. --root-threshold abc.
std::string TakeRootThreshold(const std::string&, const std::string& value, TVerifyArgs& given) {
    const std::optional<int> number = PositiveNumber(value);
    if (!number) {
        return "--root-threshold takes a positive number, not \"" + value + "\"";
    }
    given.RootThreshold = *number;
    return {};
}

// Every verify option takes a value. --key and --root append, so they can be repeated;
// --root-threshold overwrites, so the last one wins.
constexpr TCommandOption<TVerifyArgs> kVerifyOptions[] = {
    {"--key", true, TakeAppended<TVerifyArgs, &TVerifyArgs::KeyLines>},
    {"--root", true, TakeAppended<TVerifyArgs, &TVerifyArgs::RootLines>},
    {"--root-threshold", true, TakeRootThreshold},
};

int VerifyCommand(const std::vector<std::string>& args) {
    TVerifyArgs given;
    // A second operand, an unknown option or an option missing its value comes back as a message;
    // one from ReadCommandWords itself already carries the usage.
    if (const std::string wrong = ReadCommandWords(args, kVerifyOptions, given, given.Dir, kUsage);
        !wrong.empty()) {
        return Fail(wrong);
    }
    // ReadCommandWords accepts a command line with no operand, so DIR's presence is checked here.
    if (given.Dir.empty()) {
        return Fail(std::string("verify needs DIR\n\n") + kUsage);
    }
    try {
        // The key and root lines are decoded before Verify runs. Anything thrown while decoding or
        // verifying is reported through Fail.
        const TVerifyResult result =
            Verify(given.Dir, qb::DecodePublicKeys(given.KeyLines),
                   qb::DecodePublicKeys(given.RootLines), given.RootThreshold);
        for (const std::string& line : result.Lines) {
            std::printf("%s\n", line.c_str());
        }
        // Each of the result's lines is printed even when the result is wrong. The exit code is 0
        // only when Ok.
        return result.Ok ? 0 : 1;
    } catch (const std::exception& e) {
        return Fail(e.what());
    }
}

// What a resign command line gives.
struct TResignArgs {
    std::string Dir;
    // Every --sign-key in order. When any is given, the settings file's keys are not read.
    std::vector<std::string> KeyFiles;
    std::string SettingsFile;
    // The expiry in days, kept as kDefaultExpiresDays unless --expires parses.
    int Days = kDefaultExpiresDays;
};

// ParseExpiresDays yields 0 for a value it refuses, and that 0 turns into this message.
std::string TakeResignExpires(const std::string&, const std::string& value, TResignArgs& given) {
    given.Days = ParseExpiresDays(value);
    if (given.Days == 0) {
        return "--expires takes 1 to 366 days, not \"" + value + "\"";
    }
    return {};
}

constexpr TCommandOption<TResignArgs> kResignOptions[] = {
    {"--sign-key", true, TakeAppended<TResignArgs, &TResignArgs::KeyFiles>},
    {"--settings", true, TakeAssigned<TResignArgs, &TResignArgs::SettingsFile>},
    {"--expires", true, TakeResignExpires},
};

int ResignCommand(const std::vector<std::string>& args) {
    TResignArgs given;
    if (const std::string wrong = ReadCommandWords(args, kResignOptions, given, given.Dir, kUsage);
        !wrong.empty()) {
        return Fail(wrong);
    }
    try {
        // The settings file is opened only when no --sign-key was given. Command-line keys replace
        // the file's keys entirely rather than being added to them.
        if (given.KeyFiles.empty() && !given.SettingsFile.empty()) {
            given.KeyFiles = LoadReleaseSettings(given.SettingsFile).SignKeys;
        }
        // Checked after the settings file is read, so a file without signing keys fails the same
        // way as giving none.
        if (given.Dir.empty() || given.KeyFiles.empty()) {
            return Fail(
                std::string("resign needs OUT and --sign-key (or --settings with one)\n\n") +
                kUsage);
        }
        // A TPublishOptions serves here only to carry the PEMs ReadSigningKeys fills. They go to
        // Resign as SignKeyPem and MoreSignKeyPems.
        TPublishOptions keys;
        ReadSigningKeys(given.KeyFiles, keys);
        Resign(given.Dir, keys.SignKeyPem, keys.MoreSignKeyPems, given.Days);
        // Reached only when Resign returned without throwing.
        std::printf("signed %s anew, expires in %d days\n", given.Dir.c_str(), given.Days);
        return 0;
    } catch (const std::exception& e) {
        return Fail(e.what());
    }
}

// What a keys command line gives.
struct TKeysArgs {
    std::string Dir;
    // The --root-key files. Each one is read and each one signs.
    std::vector<std::string> RootFiles;
    // The --new-root public key lines, decoded into Options.NewRoots.
    std::vector<std::string> NewRoots;
    // The --root public key lines, decoded into Options.MoreRoots.
    std::vector<std::string> SpareRoots;
    std::vector<std::string> Online;
    TKeyListOptions Options;
    // --threshold is required, and Options.Threshold alone cannot show whether it was given.
    // TakeThreshold sets this flag.
    bool ThresholdGiven = false;
};

// One taker serves several numeric fields of TKeyListOptions through the member pointer Field:
// Threshold, RootThreshold or ExpiresDays. name puts the right option in the message.
template <int TKeyListOptions::*Field>
std::string TakeKeysNumber(const std::string& name, const std::string& value, TKeysArgs& given) {
    const std::optional<int> number = PositiveNumber(value);
    if (!number) {
        return name + " takes a positive number, not \"" + value + "\"";
    }
    given.Options.*Field = *number;
    return {};
}

std::string TakeThreshold(const std::string& name, const std::string& value, TKeysArgs& given) {
    // Set before the value is checked. A bad value still returns a message, which stops parsing,
    // so the flag is never relied on then.
    given.ThresholdGiven = true;
    return TakeKeysNumber<&TKeyListOptions::Threshold>(name, value, given);
}

// The only keys option without a value; its row says so, so ReadCommandWords passes "".
std::string TakeFastForward(const std::string&, const std::string&, TKeysArgs& given) {
    given.Options.FastForward = true;
    return {};
}

// Every row except --fast-forward takes the next word. The rows for --root-key, --root, --new-root
// and --online append and may be repeated; the numeric rows overwrite.
constexpr TCommandOption<TKeysArgs> kKeysOptions[] = {
    {"--root-key", true, TakeAppended<TKeysArgs, &TKeysArgs::RootFiles>},
    {"--root", true, TakeAppended<TKeysArgs, &TKeysArgs::SpareRoots>},
    {"--new-root", true, TakeAppended<TKeysArgs, &TKeysArgs::NewRoots>},
    {"--online", true, TakeAppended<TKeysArgs, &TKeysArgs::Online>},
    {"--threshold", true, TakeThreshold},
    {"--root-threshold", true, TakeKeysNumber<&TKeyListOptions::RootThreshold>},
    {"--expires", true, TakeKeysNumber<&TKeyListOptions::ExpiresDays>},
    {"--fast-forward", false, TakeFastForward},
};

// Writes the key list given and says what it holds; the exit code.
int WriteKeyList(TKeysArgs& given) {
    TKeyListOptions& options = given.Options;
    // Each root key file is read in the order given and its PEM appended. The public line
    // ReadSigningKey returns is dropped, since the list is signed from the PEMs.
    for (const std::string& file : given.RootFiles) {
        std::string pem;
        ReadSigningKey(file, pem);
        options.RootKeyPems.push_back(pem);
    }
    // The three groups of public key lines are decoded only now, after parsing, so a bad line is
    // reported through KeysCommand's catch.
    options.NewRoots = qb::DecodePublicKeys(given.NewRoots);
    options.MoreRoots = qb::DecodePublicKeys(given.SpareRoots);
    options.Online = qb::DecodePublicKeys(given.Online);
    // WriteNextKeyList returns the list it wrote, so the report below shows what is really in it
    // rather than what was asked.
    const qb::TKeyList list = WriteNextKeyList(given.Dir, options);
    std::printf("wrote key list version %lld to %s\n", static_cast<long long>(list.Version),
                given.Dir.c_str());
    // Thresholds are printed against totals, e.g. "roots 2 of 3" means two of the three root keys
    // must sign the next version.
    std::printf("roots %d of %zu: %s\nonline %d of %zu: %s\n", list.RootThreshold, list.Root.size(),
                Fingerprints(list.Root).c_str(), list.Threshold, list.Online.size(),
                Fingerprints(list.Online).c_str());
    // A roots warning goes to stderr but leaves the exit code at 0.
    if (const std::string warning = RootsWarning(list); !warning.empty()) {
        std::fprintf(stderr, "qbpublish: warning: %s\n", warning.c_str());
    }
    return 0;
}

int KeysCommand(const std::vector<std::string>& args) {
    TKeysArgs given;
    if (const std::string wrong = ReadCommandWords(args, kKeysOptions, given, given.Dir, kUsage);
        !wrong.empty()) {
        return Fail(wrong);
    }
    // --new-root and --root are optional; OUT, at least one --root-key, at least one --online and
    // an explicit --threshold are not.
    if (given.Dir.empty() || given.RootFiles.empty() || given.Online.empty() ||
        !given.ThresholdGiven) {
        return Fail(std::string("keys needs OUT, --root-key, --online and --threshold\n\n") +
                    kUsage);
    }
    try {
        // WriteKeyList itself only returns 0; every failure arrives here as an exception.
        return WriteKeyList(given);
    } catch (const std::exception& e) {
        return Fail(e.what());
    }
}

// The release settings of a publish: the settings file's under what the
// command line gives, put into its options.
TReleaseSettings SettingsOf(TPublishArgs& parsed) {
    TPublishOptions& options = parsed.Options;
    // Without a settings file, the merge starts from default TReleaseSettings, so only the command
    // line counts. The merged settings are returned so PublishCommand can read their keys and save
    // them back.
    const TReleaseSettings settings = Merge(
        parsed.SettingsFile.empty() ? TReleaseSettings() : LoadReleaseSettings(parsed.SettingsFile),
        parsed.Given);
    // Per-type values are applied before the release-wide ones; both come from the merged
    // settings, not the raw command line.
    ApplyTypes(settings, parsed.Given, options.SourceDir, options);
    options.BaseUrl = settings.BaseUrl;
    options.Mirrors = settings.Mirrors;
    // The marker flag picks the package naming; otherwise names are relative.
    options.UrlStyle = settings.Marker ? TUrlStyle::Marker : TUrlStyle::Relative;
    options.DeltaBases = DeltaBasesOf(settings);
    options.Check = HealthCheckOf(settings);
    return settings;
}

// --try-check: the self-check once against SOURCE; "" or why nothing may be
// published.
std::string TrySelfCheck(const TPublishOptions& options) {
    // The self-check must come from --health-check or from the settings file, since options.Check
    // was filled by SettingsOf.
    if (!options.Check.Present()) {
        return "--try-check needs a self-check (--health-check)";
    }
    // TryCheck returns "" when the check passed and otherwise why it failed, which is prefixed so
    // the user sees that nothing was published.
    const std::string why = TryCheck(options.SourceDir, options.Check);
    if (!why.empty()) {
        return "the self-check failed, nothing published: " + why;
    }
    std::printf("self-check passed against %s\n", options.SourceDir.c_str());
    return {};
}

// Says what a publish did; dateGiven: the stamp was asked for.
void SayPublished(const TPublishResult& result, const TPublishOptions& options, bool dateGiven) {
    // Warnings go to stderr before the summary, which goes to stdout.
    for (const std::string& warning : result.Warnings) {
        std::fprintf(stderr, "qbpublish: warning: %s\n", warning.c_str());
    }
    std::string dates;
    for (const std::string& date : result.Dates) {
        // Dates are joined with ", ", e.g. {"dev r7", "patch r5"} gives "dev r7, patch r5".
        dates += (dates.empty() ? "" : ", ") + date;
    }
    std::printf("published %s to %s (%s)\n", result.Types.c_str(), options.OutDir.c_str(),
                dates.c_str());
    if (!result.Kept.empty()) {
        std::string kept;
        for (const std::string& type : result.Kept) {
            // Kept types are joined with single spaces, as "dev install".
            kept += (kept.empty() ? "" : " ") + type;
        }
        std::printf("unchanged, kept with their package and date: %s\n", kept.c_str());
    }
    // A stamp asked for and not given: whoever published it must hear
    // that products will find nothing new in that type.
    for (const std::string& type : result.Kept) {
        for (const std::string& date : result.Dates) {
            // A Dates entry is read as "<type> <stamp>". With --date r7, patch kept and "patch r5"
            // in Dates, this prints "patch unchanged: keeps r5". Without a requested stamp nothing
            // prints.
            if (dateGiven && date.starts_with(type + " ") &&
                date.substr(type.size() + 1) != options.Date) {
                std::printf("%s unchanged: keeps %s\n", type.c_str(),
                            date.substr(type.size() + 1).c_str());
            }
        }
    }
}

int PublishCommand(const std::vector<std::string>& args) {
    std::string error;
    // On failure, ParsePublishArgs fills error and the usage follows it.
    std::optional<TPublishArgs> parsed = ParsePublishArgs(args, error);
    if (!parsed) {
        return Fail(error + "\n\n" + kUsage);
    }
    if (parsed->Help) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    TPublishOptions& options = parsed->Options;
    // Recorded before the default is filled in. Afterwards Date is never empty, and SayPublished
    // must know whether the stamp was asked for.
    const bool dateGiven = !options.Date.empty();
    if (options.Date.empty()) {
        options.Date = CurrentDateStamp();
    }
    try {
        const TReleaseSettings settings = SettingsOf(*parsed);
        // Runs after SettingsOf, so a self-check kept in the settings file counts, and before any
        // key is read or file written.
        if (parsed->TryCheck) {
            if (const std::string why = TrySelfCheck(options); !why.empty()) {
                return Fail(why);
            }
        }
        // Every publish from the command line keeps a type that did not change, with its package
        // and stamp.
        options.KeepUnchanged = true;
        // Keys come from the merged settings, so a key kept in the settings file signs even
        // without --sign-key. A published time without any key is refused before anything is
        // written.
        if (!settings.SignKeys.empty()) {
            ReadSigningKeys(settings.SignKeys, options);
        } else if (!options.Published.empty()) {
            return Fail("--published needs --sign-key");
        }
        const TPublishResult result = Publish(options);
        // The settings file is saved only after Publish returned. A failed self-check or a throw
        // from Publish leaves the file as it was.
        if (!parsed->SettingsFile.empty()) {
            SaveReleaseSettings(parsed->SettingsFile, settings);
        }
        SayPublished(result, options, dateGiven);
        return 0;
    } catch (const std::exception& e) {
        return Fail(e.what());
    }
}

}  // namespace

// An empty command line, an option or any unknown first word falls through to publishing, which
// parses all of args itself.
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
    if (command == "keys") {
        return KeysCommand(args);
    }
    if (command == "status") {
        return StatusCommand(args, kUsage);
    }
    if (command == "watch") {
        return WatchCommand(args, kUsage);
    }
    return PublishCommand(args);
}

}  // namespace qbpublish
