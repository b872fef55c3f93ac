#include "KeptVersions.h"

#include "Report.h"
#include "common/base/Translate.h"
#include "quorbel/install/KeptVersion.h"
#include "quorbel/model/Problem.h"
#include "quorbel/model/UpdateTypes.h"

namespace qbupdate {
namespace {

const qb::TKeptVersion* KeptOf(const std::vector<qb::TKeptVersion>& kept, const char* type) {
    for (const qb::TKeptVersion& version : kept) {
        if (version.Type == type) {
            return &version;
        }
    }
    return nullptr;
}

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

std::string KeptJson(const std::vector<qb::TKeptVersion>& kept) {
    std::string json = "{";
    bool first = true;
    for (const qb::TUpdateType& type : qb::kUpdateTypes) {
        if (!qb::KeepsPreviousVersion(type.Name)) {
            continue;
        }
        const qb::TKeptVersion* version = KeptOf(kept, type.Name);
        json += std::string(first ? "" : ",") + JsonString(type.Name) + ":" +
                (version == nullptr ? std::string("null")
                                    : "{\"date\":" + JsonString(version->Date) +
                                          ",\"since\":" + JsonString(version->Since) + "}");
        first = false;
    }
    return json + "}";
}

std::string RollbackText(const std::vector<qb::TRolledBackByHand>& types) {
    std::string text;
    for (const qb::TRolledBackByHand& type : types) {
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
    std::string json = "{\"rollback\":[";
    for (size_t i = 0; i < types.size(); ++i) {
        const qb::TRolledBackByHand& type = types[i];
        json +=
            std::string(i > 0 ? "," : "") + "{\"type\":" + JsonString(type.Type) +
            ",\"done\":" + (type.Done ? "true" : "false") +
            ",\"takenBack\":" + JsonString(type.Done ? type.TakenBack : "") +
            ",\"restored\":" + JsonString(type.Restored) +
            (type.Refused.Empty() ? std::string()
                                  : ",\"refused\":" + JsonString(qb::ProblemText(type.Refused))) +
            "}";
    }
    return json + "]}\n";
}

}  // namespace qbupdate
