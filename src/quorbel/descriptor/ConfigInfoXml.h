#pragma once

// The update descriptor ("configinfo.xml"): a parsed document, the record
// one update type's entry yields (DescriptorEntry.h) and the product's check.

#include <cstdint>
#include <memory>
#include <string>

#include "common/base/KmException.h"
#include "quorbel/descriptor/DescriptorEntry.h"

namespace qb {

// The product's own check, which the vendor names once for the whole release
// ("check" below the document element): run after a run installed dev,
// partner or patch; a failure takes the update back.
struct TCheckSpec {
    // Relative to the installation folder, without ".." (a script with a
    // "#!" line will do); "" when the descriptor names no check.
    std::string Program;
    // Split like the follow-up program's parameters.
    std::string Params;
    int TimeoutSeconds = 60;

    bool Present() const { return !Program.empty(); }
};

// The longest a check may take, whatever the descriptor says.
inline constexpr int kMaxCheckSeconds = 600;

// A descriptor value element that holds anything but one text or CDATA node.
// The message is the German text "Element "<name>" enthält keinen einzelnen
// Textknoten" (the catalogue's key); Element() names the element.
class EDescriptorElement : public km::Exception {
  public:
    explicit EDescriptorElement(const std::string& element);
    KM_EXCEPTION_CLASS_NAME(EDescriptorElement)
    const std::string& Element() const { return fElement; }

  private:
    std::string fElement;
};

// The most mirrors of one package that are read: a descriptor that names
// more cannot make one run ask thousands of servers.
inline constexpr size_t kMaxMirrors = 8;

// No real descriptor comes near this size; a larger one is refused.
inline constexpr int64_t kMaxConfigInfoXmlSize = 4 * 1024 * 1024;

// A parsed descriptor. Create and use it on one thread, with a
// TXmlParserGuard alive on that thread.
class TConfigInfoXml {
  public:
    // Parses the descriptor file (any encoding the parser knows: UTF-8,
    // UTF-16, ISO-8859-1, windows-1252, ...). Raises km::Exception when the
    // file cannot be read, is larger than kMaxConfigInfoXmlSize or is not
    // well-formed XML.
    static std::unique_ptr<TConfigInfoXml> LoadFromFile(const std::string& fileName);
    // The same for the descriptor's bytes.
    static std::unique_ptr<TConfigInfoXml> LoadFromBytes(const std::string& data);

    ~TConfigInfoXml();
    TConfigInfoXml(const TConfigInfoXml&) = delete;
    TConfigInfoXml& operator=(const TConfigInfoXml&) = delete;

    // The entry of one update type: the first child element of the document
    // element named exactly xmlNodeName; an empty record when there is none.
    // The "url" value is returned as written (resolution is the caller's).
    // Only the first kMaxMirrors "mirror" elements count.
    // "sha256", "size", "mirror" and "delta" are read leniently: a value
    // that is not one text node is read as "" (and such an entry, element
    // or delta left out), so that a build that does not rely on them never
    // fails on them. Raises EDescriptorElement for a
    // value element that holds anything but one text or CDATA node.
    TConfigInfoXmlData ReadEntry(const std::string& xmlNodeName) const;
    // The document element's "published" child (a signed descriptor's
    // publication time), "" without one.
    std::string ReadPublished() const;
    // The value of the document element's child name ("" without one);
    // raises as ReadEntry does.
    std::string ReadRootValue(const std::string& name) const;
    // The "check" element: program, params, timeout (seconds, 1 to
    // kMaxCheckSeconds; 60 when missing or not a number). Read leniently:
    // a check whose program is absolute, climbs out with "..", holds a NUL or
    // another control byte, or is not one text node counts as none (with a
    // debug log entry).
    TCheckSpec ReadCheck() const;

  private:
    struct Doc;
    explicit TConfigInfoXml(std::unique_ptr<Doc> doc);
    std::unique_ptr<Doc> fDoc;
};

// Resolves a descriptor "url" value against the project folder URL
// (serverPath, ending with "/"): the marker "#QBCONFIGDIR#" stands for the
// folder, a value that neither begins with "http" nor contains ":" is
// relative to it, anything else is used unchanged.
std::string ResolveConfigUrl(const std::string& url, const std::string& serverPath);

}  // namespace qb
