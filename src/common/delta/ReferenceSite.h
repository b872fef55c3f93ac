#pragma once

// A place in the old file that holds a reference (a displacement, an
// address, an offset into another section) and how its value follows from
// where the target lies, so that a prediction can say what it will be once
// the target and the place itself have moved; and the interface of what
// finds such places in one kind of content.

#include <cstdint>

namespace km {

enum class TSiteRule : uint8_t {
    // value = target address - (the site's address + Base): calls, jumps
    // and RIP-relative operands (Base 4), pc-relative pointers of unwinding
    // tables (Base 0).
    Relative,
    // value = target address.
    Absolute,
    // value = target offset - the start of the section of kind Base.
    SectionOffset,
    // value = target address - the address of the section of kind Base.
    SectionAddress,
    // value = target offset - the offset Base (a unit-relative reference).
    UnitRelative,
    // value = the site's offset - target offset.
    BackFromSite,
};

struct TSite {
    int64_t At = 0;
    int Width = 4;
    TSiteRule Rule = TSiteRule::Relative;
    // An address or a file offset of the old file, as Rule says.
    int64_t Target = 0;
    int64_t Base = 0;
};

class TSiteSource {
  public:
    virtual ~TSiteSource() = default;
    // Starts over at from: Next then yields the sites lying wholly in
    // [from, end), in order, none overlapping another. Which sites these
    // are depends on from and end alone, never on what was asked before.
    virtual void Seek(int64_t from, int64_t end) = 0;
    virtual bool Next(TSite& site) = 0;
};

}  // namespace km
