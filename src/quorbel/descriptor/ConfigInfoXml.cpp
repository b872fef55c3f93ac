/*
 * Reads the update descriptor with libxml2 and pulls values out of the parsed tree when asked.
 * Loading runs ReadCapped (file size cap) into LoadFromBytes (cap again, parse, root element
 * required), and the parsed document is held in Doc. The readers start at the root element and go
 * through FirstChildElement and ValueOf/SingleText, which raise EDescriptorElement for anything
 * but one text or CDATA node. ReadEntry turns that into "" for lenient values through a local
 * lambda, while ReadCheck drops the program instead. ResolveConfigUrl works on plain strings and
 * does not touch the document.
 */
#include "quorbel/descriptor/ConfigInfoXml.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <vector>

#include "common/base/KmDebug.h"
#include "common/base/KmException.h"
#include "common/base/NumberText.h"
#include "common/base/TextUtil.h"
#include "common/files/SafeName.h"
#include "quorbel/descriptor/DescriptorSchema.h"
#include "quorbel/integrity/PublishedTime.h"

namespace qb {

// Keeps libxml types out of the header; FreeDoc lets the unique_ptr call xmlFreeDoc. The
// destructor is defaulted in this file because Doc is incomplete where the header declares it.
struct TConfigInfoXml::Doc {
    struct FreeDoc {
        void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
    };
    std::unique_ptr<xmlDoc, FreeDoc> doc;
};

namespace {

// ResolveConfigUrl compares this many bytes case-insensitively at each position.
constexpr const char* kConfigDirMarker = "#QBCONFIGDIR#";

bool IsElementNamed(const xmlNode* node, const char* name) {
    return node->type == XML_ELEMENT_NODE &&
           std::strcmp(reinterpret_cast<const char*>(node->name), name) == 0;
}

// Only direct children are searched, in document order, so a same-named element nested deeper is
// never found.
const xmlNode* FirstChildElement(const xmlNode* parent, const char* name) {
    for (const xmlNode* child = parent->children; child != nullptr; child = child->next) {
        if (IsElementNamed(child, name)) {
            return child;
        }
    }
    return nullptr;
}

// A null pointer counts as blank, and only these four XML whitespace bytes are skipped.
bool IsXmlBlank(const xmlChar* text) {
    for (; text != nullptr && *text != 0; ++text) {
        if (*text != ' ' && *text != '\t' && *text != '\r' && *text != '\n') {
            return false;
        }
    }
    return true;
}

// The text of the value element element (named name). Blank text between
// nodes only indents the descriptor and does not count as a node, as in the
// parser the vendor's descriptors were first written for.
std::string SingleText(const xmlNode* element, const char* name) {
    const xmlNode* valueNode = nullptr;
    int nodes = 0;
    for (const xmlNode* child = element->children; child != nullptr; child = child->next) {
        // Comments and processing instructions are not skipped and count as nodes, so
        // "<url>a<!--c-->b</url>" has three nodes and raises.
        if (child->type == XML_TEXT_NODE && IsXmlBlank(child->content)) {
            continue;
        }
        ++nodes;
        valueNode = child;
    }
    // An empty element, or one holding only whitespace, yields "" rather than raising.
    if (nodes == 0) {
        return {};
    }
    if (nodes > 1 ||
        (valueNode->type != XML_TEXT_NODE && valueNode->type != XML_CDATA_SECTION_NODE)) {
        throw EDescriptorElement(name);
    }
    return km::Trim(reinterpret_cast<const char*>(valueNode->content));
}

// The text of entry's first child element name, "" without one.
std::string ValueOf(const xmlNode* entry, const char* name) {
    const xmlNode* element = FirstChildElement(entry, name);
    return element == nullptr ? std::string() : SingleText(element, name);
}

// Opening at the end makes tellg return the size, so an oversized file is refused before any
// buffer is allocated; a failed tellg gives -1 and is refused too.
std::vector<char> ReadCapped(const std::string& fileName) {
    std::ifstream in(fileName, std::ios::binary | std::ios::ate);
    if (!in) {
        throw km::Exception("Cannot open " + fileName);
    }
    const std::streamoff size = in.tellg();
    if (size < 0 || size > kMaxConfigInfoXmlSize) {
        throw km::Exception("The update descriptor is larger than " +
                            std::to_string(kMaxConfigInfoXmlSize) + " bytes");
    }
    std::vector<char> data(static_cast<size_t>(size));
    // Rewinds after the ate open; without it the read would start at the end and fail.
    in.seekg(0);
    if (!in.read(data.data(), size)) {
        throw km::Exception("Cannot read " + fileName);
    }
    return data;
}

}  // namespace

EDescriptorElement::EDescriptorElement(const std::string& element)
    : km::Exception(std::string("Element \"") + element + "\" enthält keinen einzelnen Textknoten"),
      fElement(element) {}

TConfigInfoXml::TConfigInfoXml(std::unique_ptr<Doc> doc) : fDoc(std::move(doc)) {}

TConfigInfoXml::~TConfigInfoXml() = default;

std::unique_ptr<TConfigInfoXml> TConfigInfoXml::LoadFromFile(const std::string& fileName) {
    const std::vector<char> data = ReadCapped(fileName);
    // LoadFromBytes checks the size again for callers that pass bytes directly.
    return LoadFromBytes(std::string(data.begin(), data.end()));
}

std::unique_ptr<TConfigInfoXml> TConfigInfoXml::LoadFromBytes(const std::string& data) {
    if (data.size() > static_cast<size_t>(kMaxConfigInfoXmlSize)) {
        throw km::Exception("The update descriptor is larger than " +
                            std::to_string(kMaxConfigInfoXmlSize) + " bytes");
    }
    // No entity substitution, no DTD loading, no network: entity references
    // stay nodes of their own (and so fail the value rule) instead of
    // expanding, which also keeps entity bombs harmless.
    const int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
    auto doc = std::make_unique<Doc>();
    // The int cast cannot overflow because the size was capped at 4 MiB above. The name is only
    // the document's base URL for the parser.
    doc->doc.reset(xmlReadMemory(data.data(), static_cast<int>(data.size()), "configinfo.xml",
                                 nullptr, options));
    // A parse that yields a document without a root element is refused as well, and the message
    // adds the parser's last error when one exists.
    if (!doc->doc || xmlDocGetRootElement(doc->doc.get()) == nullptr) {
        const xmlError* error = xmlGetLastError();
        throw km::Exception("The update descriptor is not well-formed XML" +
                            (error != nullptr && error->message != nullptr
                                 ? ": " + km::Trim(error->message)
                                 : std::string()));
    }
    // The constructor is private, so make_unique cannot reach it and plain new is used.
    return std::unique_ptr<TConfigInfoXml>(new TConfigInfoXml(std::move(doc)));
}

namespace {

// A rollout the program cannot read is halted: no wave is the safe reading
// of waves nobody can tell.
template <typename TLenient>
TRollout ReadRollout(const xmlNode* element, const TLenient& lenient) {
    TRollout rollout;
    rollout.Present = true;
    // A halted child wins over every other child; Start and Waves keep their defaults.
    if (FirstChildElement(element, kHaltedElement) != nullptr) {
        rollout.Halted = true;
        return rollout;
    }
    // A start that is not one text reads as "", fails IsPublishedTime below and so halts the
    // rollout.
    rollout.Start = km::Trim(lenient([&] { return ValueOf(element, kStartElement); }));
    const std::optional<std::vector<TWave>> waves =
        ParseWaves(lenient([&] { return ValueOf(element, kWavesElement); }));
    if (!IsPublishedTime(rollout.Start) || !waves || waves->empty()) {
        km::DebugWarning("a rollout without a valid start or waves: halted", "ConfigInfoXml");
        rollout.Halted = true;
        return rollout;
    }
    rollout.Waves = *waves;
    return rollout;
}

}  // namespace

TConfigInfoXmlData TConfigInfoXml::ReadEntry(const std::string& xmlNodeName) const {
    TConfigInfoXmlData result;
    const xmlNode* root = xmlDocGetRootElement(fDoc->doc.get());
    const xmlNode* entry = root != nullptr ? FirstChildElement(root, xmlNodeName.c_str()) : nullptr;
    if (entry == nullptr) {
        return result;
    }
    // Newer elements, which older programs never read: read so that nothing
    // in them can fail the run.
    const auto lenient = [](const auto& read) {
        try {
            return read();
        } catch (const EDescriptorElement&) {
            return std::string();
        }
    };
    for (const TEntryValue& value : kEntryValues) {
        const auto read = [&] { return ValueOf(entry, value.Element); };
        // Each table row names a field by pointer to member; a strict row's EDescriptorElement
        // propagates out of ReadEntry.
        result.*value.Field = value.Lenient ? lenient(read) : read();
    }
    // One pass in document order. The mirror cap counts stored URLs, so with ten mirrors of which
    // two are empty, the first eight non-empty ones are kept.
    for (const xmlNode* child = entry->children; child != nullptr; child = child->next) {
        if (IsElementNamed(child, kMirrorElement) && result.Mirrors.size() < kMaxMirrors) {
            const std::string url = lenient([&] { return SingleText(child, kMirrorElement); });
            if (!url.empty()) {
                result.Mirrors.push_back(url);
            }
        } else if (IsElementNamed(child, kDeltaElement) ||
                   IsElementNamed(child, kDiffDeltaElement)) {
            TDeltaData delta;
            for (const TDeltaValue& value : kDeltaValues) {
                delta.*value.Field = lenient([&] { return ValueOf(child, value.Element); });
            }
            delta.Diff = IsElementNamed(child, kDiffDeltaElement);
            // A delta without base, URL or digest is dropped; Size may stay empty.
            if (!delta.Base.empty() && !delta.Url.empty() && !delta.Sha256.empty()) {
                result.Deltas.push_back(delta);
            }
        } else if (IsElementNamed(child, kRolloutElement)) {
            // Several rollout elements overwrite one another, so the last one counts.
            result.Rollout = ReadRollout(child, lenient);
        }
        // Every child is matched against every mark, whatever branch above it took; a repeated
        // mark only sets true again.
        for (const TEntryMark& mark : kEntryMarks) {
            if (IsElementNamed(child, mark.Element)) {
                result.*mark.Field = true;
            }
        }
    }
    return result;
}

std::string TConfigInfoXml::ReadPublished() const {
    return ReadRootValue(kPublishedElement);
}

std::string TConfigInfoXml::ReadRootValue(const std::string& name) const {
    const xmlNode* root = xmlDocGetRootElement(fDoc->doc.get());
    return root != nullptr ? ValueOf(root, name.c_str()) : std::string();
}

TCheckSpec TConfigInfoXml::ReadCheck() const {
    const xmlNode* root = xmlDocGetRootElement(fDoc->doc.get());
    const xmlNode* check = root != nullptr ? FirstChildElement(root, kCheckElement) : nullptr;
    if (check == nullptr) {
        return {};
    }
    TCheckSpec spec;
    // An EDescriptorElement from any of the three values clears Program, so the whole check counts
    // as absent.
    try {
        spec.Program = ValueOf(check, kProgramElement);
        spec.Params = ValueOf(check, kParamsElement);
        const std::string timeout = km::Trim(ValueOf(check, kTimeoutElement));
        // Only plain digits count: "-5" or "30s" keeps the default 60.
        if (!timeout.empty() && timeout.find_first_not_of("0123456789") == std::string::npos) {
            // "0" clamps to 1, "700" to 600, "45" stays 45; five or more digits such as "99999"
            // give 600 without parsing, and a failed parse also gives 600.
            spec.TimeoutSeconds =
                timeout.size() > 4
                    ? kMaxCheckSeconds
                    : std::clamp(km::ParseDigits<int>(timeout).value_or(kMaxCheckSeconds), 1,
                                 kMaxCheckSeconds);
        }
    } catch (const EDescriptorElement&) {
        spec.Program.clear();
    }
    // ".." counts only as a whole path component: "bin/../x" climbs, "..foo" and "a..b" do not.
    const bool climbs = spec.Program == ".." || spec.Program.starts_with("../") ||
                        spec.Program.find("/../") != std::string::npos ||
                        spec.Program.ends_with("/..");
    // A name from outside reaches the system call that starts it: never with
    // a NUL or another control byte.
    if (!spec.Program.empty() &&
        (spec.Program.front() == '/' || climbs || km::HasControlByte(spec.Program))) {
        km::DebugWarning(
            "the descriptor's check \"" + km::PrintableText(spec.Program) +
                "\" lies outside the installation folder or is no plain name: no check",
            "ConfigInfoXml");
        spec.Program.clear();
    }
    // Without a program even a parsed timeout is dropped, and the default spec (60 seconds) is
    // returned.
    return spec.Present() ? spec : TCheckSpec{};
}

std::string ResolveConfigUrl(const std::string& url, const std::string& serverPath) {
    // The test is case-sensitive, so a URL holding only a lower-case marker is not replaced and
    // falls through to the rules below.
    if (url.find(kConfigDirMarker) != std::string::npos) {
        // The first marker in any letter case is replaced, even when it is
        // not the one in capitals that made us look.
        const size_t markerLength = std::strlen(kConfigDirMarker);
        size_t at = 0;
        // Ends at or before the exact match find saw, because that match also matches
        // case-insensitively.
        while (
            !km::SameTextAscii(std::string_view(url).substr(at, markerLength), kConfigDirMarker)) {
            ++at;
        }
        std::string resolved = url;
        resolved.replace(at, markerLength, serverPath);
        return resolved;
    }
    const bool startsWithHttp = url.size() >= 4 && km::SameTextAscii(url.substr(0, 4), "http");
    if (!startsWithHttp && url.find(':') == std::string::npos) {
        return serverPath + url;
    }
    return url;
}

}  // namespace qb
