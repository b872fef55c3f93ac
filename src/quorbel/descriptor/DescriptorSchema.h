#pragma once

// The descriptor's element names, written once for the program that reads
// them (ConfigInfoXml) and the publisher that writes them. Programs in the
// field look for exactly these names: a name here never changes, new ones
// are added. A type's entry is the element named after the type
// (UpdateTypes.h).
//
// A new value element of an entry is a field of TConfigInfoXmlData and a row
// in kEntryValues; a new mark (an element without content) a bool field and
// a row in kEntryMarks. The reader and the writer follow the tables.

#include <string>

#include "quorbel/descriptor/DescriptorEntry.h"

namespace qb {

// The document element the publisher writes (the program reads any).
inline constexpr const char* kDescriptorElement = "configinfo";

// Below the document element: a signed descriptor's publication time, the
// wrongly published time it supersedes, its expiry; and the product's check.
inline constexpr const char* kPublishedElement = "published";
inline constexpr const char* kSupersedesElement = "supersedes";
inline constexpr const char* kExpiresElement = "expires";
inline constexpr const char* kCheckElement = "check";

// Below a type's entry.
inline constexpr const char* kDateElement = "date";
inline constexpr const char* kUrlElement = "url";
inline constexpr const char* kToRunElement = "torun";
inline constexpr const char* kRunParamsElement = "runparams";
inline constexpr const char* kSha256Element = "sha256";
inline constexpr const char* kSizeElement = "size";
inline constexpr const char* kMirrorElement = "mirror";
inline constexpr const char* kDeltaElement = "delta";
inline constexpr const char* kDiffDeltaElement = "diffdelta";
inline constexpr const char* kCriticalElement = "critical";
inline constexpr const char* kRolloutElement = "rollout";

// Below a delta or diffdelta: the release it applies to, and the url, sha256
// and size elements of an entry.
inline constexpr const char* kBaseElement = "base";

// Below a rollout.
inline constexpr const char* kHaltedElement = "halted";
inline constexpr const char* kStartElement = "start";
inline constexpr const char* kWavesElement = "waves";

// Below the check.
inline constexpr const char* kProgramElement = "program";
inline constexpr const char* kParamsElement = "params";
inline constexpr const char* kTimeoutElement = "timeout";

// A value element of a type's entry and the field it fills. A strict one
// that is not one text node fails the descriptor (EDescriptorElement), as
// it always did; a lenient one, which older programs never read, is read as
// "" instead, so that nothing in it can fail a run.
struct TEntryValue {
    const char* Element;
    std::string TConfigInfoXmlData::*Field;
    bool Lenient;
};

// In the order they are read and written: the elements older programs read
// come first.
inline constexpr TEntryValue kEntryValues[] = {
    {kDateElement, &TConfigInfoXmlData::Date, false},
    {kUrlElement, &TConfigInfoXmlData::Url, false},
    {kToRunElement, &TConfigInfoXmlData::ToRun, false},
    {kRunParamsElement, &TConfigInfoXmlData::RunParams, false},
    {kSha256Element, &TConfigInfoXmlData::Sha256, true},
    {kSizeElement, &TConfigInfoXmlData::Size, true},
};

// A value element of a delta or diffdelta (all lenient), in order.
struct TDeltaValue {
    const char* Element;
    std::string TDeltaData::*Field;
};

inline constexpr TDeltaValue kDeltaValues[] = {
    {kBaseElement, &TDeltaData::Base},
    {kUrlElement, &TDeltaData::Url},
    {kSha256Element, &TDeltaData::Sha256},
    {kSizeElement, &TDeltaData::Size},
};

// A mark of a type's entry: the element's presence sets the field.
struct TEntryMark {
    const char* Element;
    bool TConfigInfoXmlData::*Field;
};

inline constexpr TEntryMark kEntryMarks[] = {
    {kCriticalElement, &TConfigInfoXmlData::Critical},
};

}  // namespace qb
