/*
 * Finds the bytes in the old program's .debug_info that point elsewhere and hands them out as
 * sites over a requested range. The constructor lists the units once, through IndexUnits. Seek
 * sets the range and restarts the parse from the nearest checkpoint at or before its start. Next
 * then takes turns: it drains the sites queued for the current entry, then parses one more unit
 * header or entry, using the abbreviations that LoadAbbrevs reads for that unit. Checkpoints are
 * added only when the parse first reaches new ground, so they stay sorted by position.
 */
#include "common/delta/DwarfInfoSites.h"

#include <algorithm>

#include "common/delta/ByteCursor.h"

namespace km {
namespace {

// Bounds on what a section, whatever its bytes, makes us keep.
constexpr size_t kMaxUnits = size_t{1} << 16;
// Abbreviations with codes at or above this are not stored, so entries that use them count as
// unreadable and end their unit's parse.
constexpr uint64_t kMaxAbbrevCode = 1 << 14;
// Caps the attribute-form pairs that one abbreviation table may add; beyond it LoadAbbrevs fails
// and the unit is passed over.
constexpr size_t kMaxForms = size_t{1} << 17;
// How far apart the entries are that a range's parse may start from.
constexpr int64_t kCheckpointSpacing = 4096;

// DWARF's numbers, as the standard (and GNU's extensions) give them.
enum : uint32_t {
    kFormAddr = 0x01,
    kFormBlock2 = 0x03,
    kFormBlock4 = 0x04,
    kFormData2 = 0x05,
    kFormData4 = 0x06,
    kFormData8 = 0x07,
    kFormString = 0x08,
    kFormBlock = 0x09,
    kFormBlock1 = 0x0a,
    kFormData1 = 0x0b,
    kFormFlag = 0x0c,
    kFormSdata = 0x0d,
    kFormStrp = 0x0e,
    kFormUdata = 0x0f,
    kFormRefAddr = 0x10,
    kFormRef1 = 0x11,
    kFormRef2 = 0x12,
    kFormRef4 = 0x13,
    kFormRef8 = 0x14,
    kFormRefUdata = 0x15,
    kFormIndirect = 0x16,
    kFormSecOffset = 0x17,
    kFormExprloc = 0x18,
    kFormFlagPresent = 0x19,
    kFormStrx = 0x1a,
    kFormAddrx = 0x1b,
    kFormRefSup4 = 0x1c,
    kFormStrpSup = 0x1d,
    kFormData16 = 0x1e,
    kFormLineStrp = 0x1f,
    kFormRefSig8 = 0x20,
    kFormImplicitConst = 0x21,
    kFormLoclistx = 0x22,
    kFormRnglistx = 0x23,
    kFormRefSup8 = 0x24,
    kFormStrx1 = 0x25,
    kFormStrx2 = 0x26,
    kFormStrx3 = 0x27,
    kFormStrx4 = 0x28,
    kFormAddrx1 = 0x29,
    kFormAddrx2 = 0x2a,
    kFormAddrx3 = 0x2b,
    kFormAddrx4 = 0x2c,
    kFormGnuAddrIndex = 0x1f01,
    kFormGnuStrIndex = 0x1f02,
    kFormGnuRefAlt = 0x1f20,
    kFormGnuStrpAlt = 0x1f21,
};
// SkipExpression looks for this operation only as the first byte of a 9-byte block: the operation
// followed by 8 address bytes.
constexpr unsigned char kOpAddr = 0x03;

// The section a sec_offset of attribute points into.
TSectionKind SectionOf(uint32_t attribute, int version) {
    // An attribute that is not listed maps to TSectionKind::Count, which QueueSectionOffset drops,
    // so its offset is skipped and gets no site. Location and range lists go to the version 5
    // sections only for units of version 5 or later.
    switch (attribute) {
        case 0x02:    // location
        case 0x19:    // string_length
        case 0x2a:    // return_addr
        case 0x38:    // data_member_location
        case 0x40:    // frame_base
        case 0x46:    // segment
        case 0x48:    // static_link
        case 0x4a:    // use_location
        case 0x4d:    // vtable_elem_location
        case 0x2137:  // GNU_locviews
            return version >= 5 ? TSectionKind::DebugLoclists : TSectionKind::DebugLoc;
        case 0x8c:  // loclists_base
            return TSectionKind::DebugLoclists;
        case 0x55:  // ranges
        case 0x2c:  // start_scope
            return version >= 5 ? TSectionKind::DebugRnglists : TSectionKind::DebugRanges;
        case 0x74:  // rnglists_base
            return TSectionKind::DebugRnglists;
        case 0x10:  // stmt_list
            return TSectionKind::DebugLine;
        case 0x72:  // str_offsets_base
            return TSectionKind::DebugStrOffsets;
        case 0x73:  // addr_base
            return TSectionKind::DebugAddr;
        case 0x79:    // macros
        case 0x2119:  // GNU_macros
            return TSectionKind::DebugMacro;
        default:
            return TSectionKind::Count;
    }
}

// Passes over a value of a form that holds no reference the parse follows;
// false for a form it does not know or a value beyond the unit. A switch
// rather than a table of sizes: the sizes come in kinds (fixed, LEB128,
// length-prefixed, NUL-terminated) and GNU's forms lie far beyond the
// standard's numbers.
bool SkipPlainValue(TByteCursor& in, uint32_t form) {
    // Each case only advances the cursor. A length that reaches past the unit, such as a block's,
    // leaves the cursor failed, and the return below reports that.
    switch (form) {
        case kFormBlock2:
            in.Skip(in.Fixed(2));
            break;
        case kFormBlock4:
            in.Skip(in.Fixed(4));
            break;
        case kFormData1:
        case kFormFlag:
        case kFormRef1:
        case kFormStrx1:
        case kFormAddrx1:
            in.Skip(1);
            break;
        case kFormData2:
        case kFormRef2:
        case kFormStrx2:
        case kFormAddrx2:
            in.Skip(2);
            break;
        case kFormStrx3:
        case kFormAddrx3:
            in.Skip(3);
            break;
        case kFormData4:
        case kFormRefSup4:
        case kFormStrpSup:
        case kFormStrx4:
        case kFormAddrx4:
        case kFormGnuRefAlt:
        case kFormGnuStrpAlt:
            in.Skip(4);
            break;
        case kFormData8:
        case kFormRef8:
        case kFormRefSig8:
        case kFormRefSup8:
            in.Skip(8);
            break;
        case kFormData16:
            in.Skip(16);
            break;
        case kFormString:
            in.SkipString();
            break;
        case kFormSdata:
        case kFormUdata:
        case kFormRefUdata:
        case kFormStrx:
        case kFormAddrx:
        case kFormLoclistx:
        case kFormRnglistx:
        case kFormGnuAddrIndex:
        case kFormGnuStrIndex:
            in.SkipLeb();
            break;
        case kFormFlagPresent:
        case kFormImplicitConst:
            break;
        // The size of an unknown form cannot be known, so its entry and the rest of the unit are
        // given up.
        default:
            return false;
    }
    return in.Ok();
}

}  // namespace

// fOld must stay valid for the object's whole life, because every later parse reads through it.
TDwarfInfoSites::TDwarfInfoSites(std::string_view old, const TProgramLayout& layout)
    : fOld(reinterpret_cast<const unsigned char*>(old.data())),
      fLayout(layout),
      fInfo(layout.Old(TSectionKind::DebugInfo)) {
    IndexUnits();
}

void TDwarfInfoSites::IndexUnits() {
    int64_t at = fInfo.Offset;
    // 11 bytes is the smallest header of versions 2 to 4: length (4), version (2), abbreviation
    // offset (4) and address size (1).
    while (fInfo.Size > 0 && fInfo.End() - at >= 11 && fUnits.size() < kMaxUnits) {
        TByteCursor head(fOld, at, fInfo.End());
        const uint64_t length = head.Fixed(4);
        // The 64-bit format (0xffffffff) and anything that does not fit end
        // the list of units.
        if (length < 7 || length > static_cast<uint64_t>(fInfo.End() - at - 4)) {
            break;
        }
        TUnit unit;
        unit.Start = at;
        unit.End = at + 4 + static_cast<int64_t>(length);
        TByteCursor in(fOld, at + 4, unit.End);
        unit.Version = static_cast<int>(in.Fixed(2));
        bool entries = true;
        // Version 5 puts the unit type and the address size before the abbreviation offset;
        // earlier versions put the offset first.
        if (unit.Version == 5) {
            const uint64_t type = in.Fixed(1);
            unit.AddressSize = static_cast<int>(in.Fixed(1));
            unit.AbbrevField = in.At();
            unit.AbbrevOffset = static_cast<int64_t>(in.Fixed(4));
            if (type == 4 || type == 5) {
                in.Skip(8);  // skeleton and split units: the object's id
            } else if (type == 2 || type == 6) {
                in.Skip(12);  // type units: signature and type offset
            } else {
                // Types 1 and 3 have no further header fields; any other type leaves entries
                // false, so the unit is listed but never parsed.
                entries = type == 1 || type == 3;
            }
        } else if (unit.Version >= 2 && unit.Version <= 4) {
            unit.AbbrevField = in.At();
            unit.AbbrevOffset = static_cast<int64_t>(in.Fixed(4));
            unit.AddressSize = static_cast<int>(in.Fixed(1));
        } else {
            entries = false;
        }
        // A header cut short by the unit's end also counts as unparsable. Entries == End then
        // marks a unit whose entries Next passes over.
        unit.Entries = entries && in.Ok() ? in.At() : unit.End;
        if (unit.Entries == unit.End) {
            // Next checks for a zero AbbrevField to decide whether to queue the abbreviation
            // offset at all.
            unit.AbbrevField = 0;  // no header to trust
        }
        fUnits.push_back(unit);
        at = unit.End;
    }
}

void TDwarfInfoSites::Note() {
    // Only positions beyond every one reached before are noted. A parse that goes back after Seek
    // therefore adds nothing, and the checkpoints stay in ascending order for the upper_bound in
    // Seek.
    if (fAt <= fFurthest) {
        return;
    }
    fFurthest = fAt;
    if (fCheckpoints.empty() || fAt == fUnits[fUnit].Start ||
        fAt - fCheckpoints.back().At >= kCheckpointSpacing) {
        fCheckpoints.push_back({fAt, fUnit});
    }
}

bool TDwarfInfoSites::LoadAbbrevs(size_t unit) {
    // Units that share one abbreviation table reuse the table already parsed; only fLoaded
    // changes.
    if (fLoaded != SIZE_MAX && fUnits[fLoaded].AbbrevOffset == fUnits[unit].AbbrevOffset) {
        fLoaded = unit;
        return true;
    }
    // The cache is marked empty first, so a failure below cannot leave a half-read table that
    // seems to belong to a unit.
    fLoaded = SIZE_MAX;
    fAbbrevs.clear();
    fForms.clear();
    const TFileRange& section = fLayout.Old(TSectionKind::DebugAbbrev);
    const int64_t offset = fUnits[unit].AbbrevOffset;
    if (offset < 0 || offset >= section.Size) {
        return false;
    }
    TByteCursor in(fOld, section.Offset + offset, section.End());
    for (;;) {
        const uint64_t code = in.Uleb();
        if (!in.Ok()) {
            return false;
        }
        if (code == 0) {
            break;
        }
        in.SkipLeb();  // the tag
        in.Fixed(1);   // whether it has children
        TAbbrev abbrev;
        abbrev.First = static_cast<uint32_t>(fForms.size());
        for (;;) {
            const uint64_t attribute = in.Uleb();
            const uint64_t form = in.Uleb();
            // Checking fForms.size() here bounds memory however long the section's list of pairs
            // runs.
            if (!in.Ok() || fForms.size() >= kMaxForms) {
                return false;
            }
            if (attribute == 0 && form == 0) {
                break;
            }
            // An implicit constant's value lies in the abbreviation itself, not in the entry, so
            // it is skipped here. SkipPlainValue then reads nothing for it.
            if (form == kFormImplicitConst) {
                in.SkipLeb();
            }
            // Numbers beyond 32 bits are no form we know: an entry that uses
            // one stops the parse.
            fForms.push_back({static_cast<uint32_t>(std::min<uint64_t>(attribute, UINT32_MAX)),
                              static_cast<uint32_t>(std::min<uint64_t>(form, UINT32_MAX))});
        }
        abbrev.Count = static_cast<uint32_t>(fForms.size()) - abbrev.First;
        // resize fills any gaps with TAbbrev values whose Known is false, so codes that were never
        // defined fail in ParseEntry.
        abbrev.Known = true;
        if (code < kMaxAbbrevCode) {
            if (fAbbrevs.size() <= code) {
                fAbbrevs.resize(code + 1);
            }
            fAbbrevs[code] = abbrev;
        }
    }
    // The table is marked as loaded only once it has been parsed to its end.
    fLoaded = unit;
    return true;
}

void TDwarfInfoSites::Queue(int64_t at, int width, TSiteRule rule, int64_t target, int64_t base) {
    fQueue.push_back({at, width, rule, target, base});
}

void TDwarfInfoSites::QueueSectionOffset(int64_t at, TSectionKind kind, uint64_t value) {
    if (kind == TSectionKind::Count) {
        return;
    }
    const TFileRange& section = fLayout.Old(kind);
    // A value beyond the section is no reference into it and gets no site. target is the file
    // position the offset names, and base carries the section kind. Example: a section at 0x5000
    // and a value of 0x10 give target 0x5010.
    if (value < static_cast<uint64_t>(section.Size)) {
        Queue(at, 4, TSiteRule::SectionOffset, section.Offset + static_cast<int64_t>(value),
              static_cast<int64_t>(kind));
    }
}

bool TDwarfInfoSites::ParseValue(TByteCursor& in, uint32_t attribute, uint32_t form, bool emit) {
    const TUnit& unit = fUnits[fUnit];
    const int64_t at = in.At();
    // Only forms that can hold a reference are handled here; every other form goes to
    // SkipPlainValue.
    switch (form) {
        case kFormAddr:
            return ParseAddress(in, emit);
        case kFormBlock:
        case kFormExprloc: {
            const uint64_t length = in.Uleb();
            SkipExpression(in, at, length, emit);
            break;
        }
        case kFormBlock1: {
            const uint64_t length = in.Fixed(1);
            SkipExpression(in, at, length, emit);
            break;
        }
        case kFormStrp:
            ParseSectionOffset(in, TSectionKind::DebugStr, emit);
            break;
        case kFormLineStrp:
            ParseSectionOffset(in, TSectionKind::DebugLineStr, emit);
            break;
        case kFormSecOffset:
            ParseSectionOffset(in, SectionOf(attribute, unit.Version), emit);
            break;
        case kFormRefAddr:
            // In version 2, ref_addr is the size of an address; from version 3 on, in the 32-bit
            // format, it is a 4-byte offset into .debug_info.
            if (unit.Version <= 2) {
                in.Skip(static_cast<uint64_t>(unit.AddressSize));
            } else {
                ParseSectionOffset(in, TSectionKind::DebugInfo, emit);
            }
            break;
        case kFormRef4:
            ParseUnitReference(in, emit);
            break;
        case kFormIndirect: {
            const uint64_t actual = in.Uleb();
            // Refusing an indirect form that names indirect again keeps the recursion to a single
            // level.
            if (actual == kFormIndirect || actual > UINT32_MAX) {
                return false;
            }
            return ParseValue(in, attribute, static_cast<uint32_t>(actual), emit);
        }
        default:
            return SkipPlainValue(in, form);
    }
    return in.Ok();
}

bool TDwarfInfoSites::ParseAddress(TByteCursor& in, bool emit) {
    const TUnit& unit = fUnits[fUnit];
    // Sizes outside 1 to 8 cannot be read as one number. Even among readable sizes, only 8-byte
    // addresses are queued.
    if (unit.AddressSize < 1 || unit.AddressSize > 8) {
        return false;
    }
    const int64_t at = in.At();
    const uint64_t value = in.Fixed(unit.AddressSize);
    if (emit && unit.AddressSize == 8 && in.Ok()) {
        Queue(at, 8, TSiteRule::Absolute, static_cast<int64_t>(value), 0);
    }
    return in.Ok();
}

void TDwarfInfoSites::SkipExpression(TByteCursor& in, int64_t at, uint64_t length, bool emit) {
    // A location that is one address: the address is a reference. The site
    // is queued one byte early, on the operation rather than its operand
    // (at is where the length lies): the predictions of published patches
    // depend on it, so it stays until patches change their version.
    if (emit && length == 9 && in.Peek(0) == kOpAddr && fUnits[fUnit].AddressSize == 8 &&
        in.End() - at >= 9) {
        Queue(at + 1, 8, TSiteRule::Absolute, static_cast<int64_t>(GetLe(fOld + at + 1, 8)), 0);
    }
    in.Skip(length);
}

void TDwarfInfoSites::ParseSectionOffset(TByteCursor& in, TSectionKind kind, bool emit) {
    const int64_t at = in.At();
    const uint64_t value = in.Fixed(4);
    // A site is queued only when all 4 bytes were read within the unit.
    if (emit && in.Ok()) {
        QueueSectionOffset(at, kind, value);
    }
}

void TDwarfInfoSites::ParseUnitReference(TByteCursor& in, bool emit) {
    const TUnit& unit = fUnits[fUnit];
    const int64_t at = in.At();
    const uint64_t value = in.Fixed(4);
    // Example: in a unit starting at 5000, the value 0x40 gives target 5064 with base 5000. Values
    // at or past the unit's length are not queued.
    if (emit && in.Ok() && value < static_cast<uint64_t>(unit.End - unit.Start)) {
        Queue(at, 4, TSiteRule::UnitRelative, unit.Start + static_cast<int64_t>(value), unit.Start);
    }
}

bool TDwarfInfoSites::ParseEntry(bool emit) {
    const TUnit& unit = fUnits[fUnit];
    TByteCursor in(fOld, fAt, unit.End);
    const uint64_t code = in.Uleb();
    if (!in.Ok()) {
        return false;
    }
    // Code 0 is a null entry with no attributes; the parse only moves past its one byte.
    if (code != 0) {
        if (code >= fAbbrevs.size() || !fAbbrevs[code].Known) {
            return false;
        }
        const TAbbrev& abbrev = fAbbrevs[code];
        for (uint32_t i = 0; i < abbrev.Count; ++i) {
            const TAttributeForm& pair = fForms[abbrev.First + i];
            if (!ParseValue(in, pair.Attribute, pair.Form, emit)) {
                return false;
            }
        }
    }
    // fAt moves only on success; on failure Next jumps to the unit's end instead.
    fAt = in.At();
    return true;
}

bool TDwarfInfoSites::NextUnit() {
    if (++fUnit >= fUnits.size()) {
        // Setting fAt to fEnd marks the range as finished.
        fAt = fEnd;
        return false;
    }
    fAt = fUnits[fUnit].Start;
    return true;
}

void TDwarfInfoSites::Seek(int64_t from, int64_t end) {
    fFrom = from;
    fEnd = end;
    // Sites queued for an earlier range are dropped.
    fQueue.clear();
    fQueued = 0;
    fUnit = 0;
    if (fUnits.empty()) {
        // With no units at all, Next returns false at once.
        fAt = end;
        return;
    }
    fAt = fUnits[0].Start;
    // The last entry noted before from; beyond what was parsed so far, the
    // parse goes on from the last one noted.
    const auto after =
        std::upper_bound(fCheckpoints.begin(), fCheckpoints.end(), from,
                         [](int64_t value, const TCheckpoint& c) { return value < c.At; });
    // With no checkpoint at or before from, the parse starts at the first unit's header.
    if (after == fCheckpoints.begin()) {
        return;
    }
    fUnit = (after - 1)->Unit;
    fAt = (after - 1)->At;
    const TUnit& unit = fUnits[fUnit];
    // A checkpoint at a unit's start gets its abbreviations when Next reads the header. A
    // checkpoint inside a unit needs them now; if they cannot be loaded, the parse skips to the
    // unit's end.
    if (fAt != unit.Start && !LoadAbbrevs(fUnit)) {
        fAt = unit.End;
    }
}

bool TDwarfInfoSites::Next(TSite& site) {
    for (;;) {
        while (fQueued < fQueue.size()) {
            const TSite& queued = fQueue[fQueued++];
            // A parse restarted from a checkpoint also yields sites before from; this filter drops
            // them, along with any site that runs past fEnd.
            if (queued.At >= fFrom && queued.At + queued.Width <= fEnd) {
                site = queued;
                return true;
            }
        }
        fQueue.clear();
        fQueued = 0;
        // The parse stops once it reaches fEnd, so entries that start later are never parsed.
        if (fUnit >= fUnits.size() || fAt >= fEnd) {
            return false;
        }
        const TUnit& unit = fUnits[fUnit];
        if (fAt < unit.End) {
            // The position is noted before it is parsed, so a checkpoint always marks a header or
            // an entry the parse can restart from.
            Note();
        }
        if (fAt == unit.Start) {
            // At a unit's header, the abbreviation-offset field is queued as a site, and the parse
            // moves on to the first entry.
            if (unit.AbbrevField != 0) {
                QueueSectionOffset(unit.AbbrevField, TSectionKind::DebugAbbrev,
                                   static_cast<uint64_t>(unit.AbbrevOffset));
            }
            fAt = unit.Entries;
            if (fAt < unit.End && !LoadAbbrevs(fUnit)) {
                fAt = unit.End;
            }
        } else if (fAt < unit.End) {
            if (!ParseEntry(true)) {
                fAt = unit.End;
            }
        } else if (!NextUnit()) {
            return false;
        }
    }
}

}  // namespace km
