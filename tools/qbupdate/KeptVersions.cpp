/*
 * Turns kept-version records and the results of a rollback by hand into the lines and JSON that
 * qbupdate prints. KeptText and KeptJson walk qb::kUpdateTypes in its own order and skip every
 * type for which KeepsPreviousVersion is false. They look each remaining type up in the kept list
 * with KeptOf, so a kept entry for a type that keeps nothing is never shown. RollbackText and
 * RollbackJson follow the order of the list they are given instead. Text goes through Printable
 * and the translation helpers, while JSON values are left as they are.
 */
#include "KeptVersions.h"

#include "Report.h"
#include "common/base/Translate.h"
#include "quorbel/install/KeptVersion.h"
#include "quorbel/model/Problem.h"
#include "quorbel/model/UpdateTypes.h"

namespace qbupdate {
namespace {

// Linear search by type name. The first match wins, so a second entry for the same type is
// ignored, and nullptr means the type has no kept version.
const qb::TKeptVersion* KeptOf(const std::vector<qb::TKeptVersion>& kept, const char* type) {
    for (const qb::TKeptVersion& version : kept) {
        if (version.Type == type) {
            return &version;
        }
    }
    return nullptr;
}

// Shared by the status view and by a rollback that found nothing to restore, so both say it in the
// same words.
std::string NoneKept(const std::string& type) {
    return km::TrArgs("%s: keine frühere Version aufbewahrt", {type}) + "\n";
}

}  // namespace

std::string KeptText(const std::vector<qb::TKeptVersion>& kept) {
    std::string text;
    if (kept.empty()) {
        return text;  // a product without a self-check keeps nothing and says nothing
    }
    for (const qb::TUpdateType& type : qb::kUpdateTypes) {
        if (!qb::KeepsPreviousVersion(type.Name)) {
            continue;
        }
        const qb::TKeptVersion* version = KeptOf(kept, type.Name);
        if (version == nullptr) {
            text += NoneKept(type.Name);
        } else if (version->Date.empty()) {
            text += km::TrArgs("%s: der Stand vor der ersten Veröffentlichung aufbewahrt (seit %s)",
                               {type.Name, Printable(version->Since)}) +
                    "\n";
        } else {
            text += km::TrArgs("%s: frühere Version %s aufbewahrt (seit %s)",
                               {type.Name, Printable(version->Date), Printable(version->Since)}) +
                    "\n";
        }
    }
    return text;
}

nlohmann::ordered_json KeptJson(const std::vector<qb::TKeptVersion>& kept) {
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    for (const qb::TUpdateType& type : qb::kUpdateTypes) {
        if (!qb::KeepsPreviousVersion(type.Name)) {
            continue;
        }
        const qb::TKeptVersion* version = KeptOf(kept, type.Name);
        // Every type that keeps a version gets a member, null where none is kept, while types that
        // never keep one are absent from the object.
        json[type.Name] = version == nullptr ? nlohmann::ordered_json(nullptr)
                                             : nlohmann::ordered_json{{"date", version->Date},
                                                                      {"since", version->Since},
                                                                      {"host", version->Host}};
    }
    return json;
}

std::string RollbackText(const std::vector<qb::TRolledBackByHand>& types) {
    std::string text;
    for (const qb::TRolledBackByHand& type : types) {
        // A refusal outranks every other case: its problem text is the whole line, whatever Done
        // says.
        if (!type.Refused.Empty()) {
            text += type.Type + ": " + Printable(qb::ProblemText(type.Refused)) + "\n";
        } else if (!type.Done) {
            text += NoneKept(type.Type);
        } else if (type.Restored.empty()) {
            text += km::TrArgs(
                        "%s: %s zurückgenommen, der Stand vor der ersten Veröffentlichung "
                        "wiederhergestellt",
                        {type.Type, Printable(type.TakenBack)}) +
                    "\n";
        } else {
            text += km::TrArgs("%s: %s zurückgenommen, %s wiederhergestellt",
                               {type.Type, Printable(type.TakenBack), Printable(type.Restored)}) +
                    "\n";
        }
    }
    return text;
}

std::string RollbackJson(const std::vector<qb::TRolledBackByHand>& types) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const qb::TRolledBackByHand& type : types) {
        // takenBack is emptied unless Done, so a refused or undone rollback never shows a release
        // as taken back.
        list.push_back({{"type", type.Type},
                        {"done", type.Done},
                        {"takenBack", type.Done ? type.TakenBack : std::string()},
                        {"restored", type.Restored},
                        {"refused", type.Refused.Empty() ? nlohmann::ordered_json(nullptr)
                                                         : qb::ProblemJson(type.Refused, Words)}});
    }
    // Wrapped with the record schema and printed as a single line through JsonLine.
    return JsonLine({{"schema", qb::kRunRecordSchema}, {"rollback", std::move(list)}});
}

}  // namespace qbupdate
