#pragma once

// The references in DWARF debugging information (.debug_info, versions 2
// to 5, 32-bit format): offsets into the string, line, location and range
// sections, references between entries, and code addresses. When a rebuilt
// program moves its code, most of what changes there are such values.
//
// The section is parsed entry by entry with its abbreviation tables. The
// units are listed first; as the parse goes on for the first time, it notes
// each unit's start and, every few KiB, an entry to start from again, so
// that going back costs a few KiB of parsing, not a unit's, and going on
// costs nothing more; the memory is a few bytes per KiB of the section.
// Anything that cannot be parsed ends the sites of its unit: a damaged
// section costs only size.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "common/delta/ProgramLayout.h"
#include "common/delta/ReferenceSite.h"

namespace km {

class TByteCursor;

class TDwarfInfoSites : public TSiteSource {
  public:
    TDwarfInfoSites(std::string_view old, const TProgramLayout& layout);

    void Seek(int64_t from, int64_t end) override;
    bool Next(TSite& site) override;

  private:
    struct TUnit {
        int64_t Start = 0;
        int64_t End = 0;
        // The first entry, and the header's offset into .debug_abbrev.
        int64_t Entries = 0;
        int64_t AbbrevField = 0;
        int64_t AbbrevOffset = 0;
        int Version = 0;
        int AddressSize = 0;
    };
    struct TAttributeForm {
        uint32_t Attribute;
        uint32_t Form;
    };
    struct TAbbrev {
        uint32_t First = 0;
        uint32_t Count = 0;
        bool Known = false;
    };
    struct TCheckpoint {
        int64_t At;
        size_t Unit;
    };

    void IndexUnits();
    // Parses the abbreviations of unit; false when they cannot be read.
    bool LoadAbbrevs(size_t unit);
    // Parses the entry at fAt, moving past it and queuing its sites when
    // emit; false when it cannot be parsed.
    bool ParseEntry(bool emit);
    // Parses the value of attribute in form at in, queuing the references
    // it holds when emit; false when it cannot be parsed.
    bool ParseValue(TByteCursor& in, uint32_t attribute, uint32_t form, bool emit);
    // The forms that hold references: an address, a block that may hold a
    // location (its length read, at where the length lay), a 4-byte offset
    // into the section of kind, a 4-byte reference within the unit.
    bool ParseAddress(TByteCursor& in, bool emit);
    void SkipExpression(TByteCursor& in, int64_t at, uint64_t length, bool emit);
    void ParseSectionOffset(TByteCursor& in, TSectionKind kind, bool emit);
    void ParseUnitReference(TByteCursor& in, bool emit);
    void Queue(int64_t at, int width, TSiteRule rule, int64_t target, int64_t base);
    void QueueSectionOffset(int64_t at, TSectionKind kind, uint64_t value);
    // Moves fAt to the next unit's start; false after the last.
    bool NextUnit();
    // Notes fAt as an entry to start from, if the parse gets there for the
    // first time and it is a unit's start or far enough from the last one.
    void Note();

    const unsigned char* fOld;
    const TProgramLayout& fLayout;
    TFileRange fInfo;
    std::vector<TUnit> fUnits;
    std::vector<TCheckpoint> fCheckpoints;
    int64_t fFurthest = -1;

    size_t fLoaded = SIZE_MAX;
    std::vector<TAbbrev> fAbbrevs;
    std::vector<TAttributeForm> fForms;

    size_t fUnit = 0;
    int64_t fAt = 0;
    int64_t fFrom = 0;
    int64_t fEnd = 0;
    std::vector<TSite> fQueue;
    size_t fQueued = 0;
};

}  // namespace km
