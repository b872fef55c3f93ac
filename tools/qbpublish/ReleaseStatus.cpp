/*
 * Gathers what a published project folder holds into one JSON object and renders it either as JSON
 * or as text lines. StatusOf reads configinfo.xml into a descriptor model, adds the key list from
 * keys.json when it parses, finds which of that list's online keys signed, and adds per type its
 * date, size, critical mark, rollout state and deltas. ReleaseStatusText reads only that object,
 * so every field it prints must first be put there by StatusOf. The rollout part comes from
 * RolloutOf, judged at the same "now" string as the expiries.
 */
#include "ReleaseStatus.h"

#include <filesystem>
#include <optional>

#include <nlohmann/json.hpp>

#include "DescriptorModel.h"
#include "PublishError.h"
#include "SignerCheck.h"
#include "common/files/FileOps.h"
#include "quorbel/integrity/DescriptorSignature.h"
#include "quorbel/integrity/KeyList.h"
#include "quorbel/integrity/PublishedTime.h"

namespace qbpublish {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Maps each key to its fingerprint, keeping the list's order.
std::vector<std::string> FingerprintList(const std::vector<std::string>& keys) {
    std::vector<std::string> prints;
    for (const std::string& key : keys) {
        prints.push_back(qb::KeyFingerprint(key));
    }
    return prints;
}

// Where a rollout stands at now: the share that has it, and the next wave.
json RolloutOf(const qb::TRollout& rollout, const std::string& now) {
    // A descriptor without a rollout gives an empty object, which the text form prints as "no
    // waves".
    json out = json::object();
    if (!rollout.Present) {
        return out;
    }
    out["halted"] = rollout.Halted;
    // A halted rollout, or one whose start is not a valid published time, stops after "halted", so
    // the object lacks "waves"; the text form reports the second case as unreadable waves.
    if (rollout.Halted || !qb::IsPublishedTime(rollout.Start)) {
        return out;
    }
    out["start"] = rollout.Start;
    out["waves"] = qb::WavesText(rollout.Waves);
    out["percentNow"] = qb::WaveStateAt(rollout, 100, now).Percent;
    const auto start = qb::PublishedTimePoint(rollout.Start);
    for (const qb::TWave& wave : rollout.Waves) {
        const std::string at = qb::PublishedTimeOf(start + wave.Offset);
        // Both times are fixed-width YYYY-MM-DDTHH:MM:SSZ strings, so comparing them as text
        // orders them in time. The first wave whose moment is still after now is the next one, and
        // none is named once every wave has passed.
        if (at > now) {
            out["nextPercent"] = wave.Percent;
            out["nextAt"] = at;
            break;
        }
    }
    return out;
}

json StatusOf(const std::string& outDir, std::chrono::system_clock::time_point time) {
    const fs::path out(outDir);
    const std::optional<std::string> bytes = km::ReadWholeFile((out / "configinfo.xml").string());
    if (!bytes) {
        throw EPublishError("No release in " + outDir + " (configinfo.xml)");
    }
    const TDescriptorModel model = ReadDescriptorModel(*bytes);
    // One string for now serves every expiry and wave comparison below, so all of them judge the
    // same moment.
    const std::string now = qb::PublishedTimeOf(time);
    json status;
    status["folder"] = outDir;
    status["published"] = model.Published;
    status["expires"] = model.Expires;
    // A descriptor without an expiry, as an unsigned one is, never counts as expired.
    status["expired"] = !model.Expires.empty() && qb::HasExpired(model.Expires, now);
    if (!model.Supersedes.empty()) {
        status["supersedes"] = model.Supersedes;
    }
    status["check"] = model.Check.Present()
                          ? json(model.Check.Program +
                                 (model.Check.Params.empty() ? "" : " " + model.Check.Params))
                          : json(nullptr);
    // online stays empty unless keys.json exists and parses; then no signer is looked for and
    // "signers" stays an empty array.
    std::vector<std::string> online;
    status["keyList"] = nullptr;
    if (const std::optional<std::string> text = km::ReadWholeFile((out / "keys.json").string())) {
        if (const std::optional<qb::TKeyList> list = qb::ParseKeyList(*text)) {
            online = list->Online;
            status["keyList"] = {{"version", list->Version},
                                 {"expires", list->Expires},
                                 {"expired", qb::HasExpired(list->Expires, now)},
                                 {"online", FingerprintList(list->Online)},
                                 {"threshold", list->Threshold},
                                 {"roots", FingerprintList(list->Root)},
                                 {"rootThreshold", list->RootThreshold}};
        }
    }
    // Which keys of the list signed: ".sigs" holds every signature, ".sig"
    // the first's alone.
    std::optional<std::string> signatures =
        km::ReadWholeFile((out / "configinfo.xml.sigs").string());
    // Falls back to configinfo.xml.sig when there is no .sigs file.
    if (!signatures) {
        signatures = km::ReadWholeFile((out / "configinfo.xml.sig").string());
    }
    json signers = json::array();
    int lines = 0;
    if (signatures) {
        // The signature count is the number of newline characters in whichever file was read.
        for (const char c : *signatures) {
            lines += c == '\n' ? 1 : 0;
        }
        for (const std::string& key : online) {
            // Each online key is tried alone, so a key is listed at most once, when
            // CountSigningKeys finds it among the signatures over the descriptor bytes.
            if (qb::CountSigningKeys(*bytes, *signatures, {key}) > 0) {
                signers.push_back(qb::KeyFingerprint(key));
            }
        }
    }
    status["signatures"] = lines;
    status["signers"] = signers;
    status["types"] = json::array();
    for (const TPackageEntry& entry : model.Entries) {
        json deltas = json::array();
        for (const TDeltaEntry& delta : entry.Deltas) {
            deltas.push_back({{"base", delta.Base},
                              {"kind", delta.Diff ? "diffdelta" : "delta"},
                              {"size", delta.Size}});
        }
        status["types"].push_back({{"type", entry.Type},
                                   {"date", entry.Date},
                                   {"size", entry.Size},
                                   {"critical", entry.Critical},
                                   {"rollout", RolloutOf(entry.Rollout, now)},
                                   {"deltas", deltas}});
    }
    return status;
}

// Joins string items with ", "; an empty list reads "none".
std::string Joined(const json& list) {
    std::string text;
    for (const json& item : list) {
        text += (text.empty() ? "" : ", ") + item.get<std::string>();
    }
    return text.empty() ? "none" : text;
}

}  // namespace

std::string ReleaseStatusJson(const std::string& out, std::chrono::system_clock::time_point now) {
    // Indents one blank per level and ends with a newline.
    return StatusOf(out, now).dump(1) + "\n";
}

std::string ReleaseStatusText(const std::string& out, std::chrono::system_clock::time_point now) {
    const json status = StatusOf(out, now);
    std::string text;
    const auto line = [&text](const std::string& part) { text += part + "\n"; };
    // An empty published time is how an unsigned descriptor shows; then no expiry is printed.
    const std::string published = status["published"];
    line("release in " + out);
    line(published.empty()
             ? "unsigned (no published time, no expiry)"
             : "published " + published + ", expires " + status["expires"].get<std::string>() +
                   (status["expired"].get<bool>() ? " (EXPIRED)" : ""));
    if (status.contains("supersedes")) {
        line("supersedes " + status["supersedes"].get<std::string>());
    }
    if (!status["check"].is_null()) {
        line("self-check " + status["check"].get<std::string>());
    }
    const json& list = status["keyList"];
    if (list.is_null()) {
        line("key list: none");
    } else {
        line("key list version " + std::to_string(list["version"].get<int64_t>()) + ", expires " +
             list["expires"].get<std::string>() +
             (list["expired"].get<bool>() ? " (EXPIRED)" : ""));
        line("  online " + Joined(list["online"]) + ", " +
             std::to_string(list["threshold"].get<int>()) + " must sign");
        line("  roots " + std::to_string(list["rootThreshold"].get<int>()) + " of " +
             std::to_string(list["roots"].size()) + ": " + Joined(list["roots"]));
    }
    // Signers are named only when a key list was found, since without one none were looked for.
    line("signatures " + std::to_string(status["signatures"].get<int>()) +
         (list.is_null() ? "" : ", by " + Joined(status["signers"])));
    for (const json& type : status["types"]) {
        std::string row = type["type"].get<std::string>() + " " + type["date"].get<std::string>() +
                          " (" + type["size"].get<std::string>() + " bytes)";
        const json& rollout = type["rollout"];
        // The branches follow RolloutOf: empty means no rollout, halted is tested first, "waves"
        // exists only for a readable start, and what is left is a start that was not a published
        // time.
        if (rollout.empty()) {
            row += ", no waves";
        } else if (rollout["halted"].get<bool>()) {
            row += ", HALTED";
        } else if (rollout.contains("waves")) {
            row += ", waves " + rollout["waves"].get<std::string>() + " from " +
                   rollout["start"].get<std::string>() + ": " +
                   std::to_string(rollout["percentNow"].get<int>()) + " % now";
            // nextAt is absent once every wave has passed.
            if (rollout.contains("nextAt")) {
                row += ", " + std::to_string(rollout["nextPercent"].get<int>()) + " % at " +
                       rollout["nextAt"].get<std::string>();
            }
        } else {
            row += ", waves unreadable (counts as halted)";
        }
        if (type["critical"].get<bool>()) {
            row += ", critical";
        }
        line(row);
        for (const json& delta : type["deltas"]) {
            line("  " + delta["kind"].get<std::string>() + " from " +
                 delta["base"].get<std::string>() + " (" + delta["size"].get<std::string>() +
                 " bytes)");
        }
    }
    return text;
}

}  // namespace qbpublish
