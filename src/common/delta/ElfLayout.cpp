/*
 * Reads the headers of an old and a new 64-bit little-endian x86-64 ELF file into one
 * TProgramLayout. For each file, ReadElf gathers the PT_LOAD segments, the code ranges and the
 * ranges of the sections named in kSectionNames. Code ranges are the allocated executable
 * sections, sorted and merged, or the executable segments when the section headers are unusable.
 * ReadElfLayout keeps only the sections both files have, then writes the layout and reads it back
 * with the product's own checks. Any layout it returns is therefore one ReadProgramLayout accepts;
 * otherwise it returns an empty one.
 */
#include "common/delta/ElfLayout.h"

#include <elf.h>

#include <algorithm>
#include <cstring>
#include <optional>

namespace km {
namespace {

// Indexed by TSectionKind: the order must stay that of the enum's values, because a name's
// position is the kind recorded in the layout.
constexpr const char* kSectionNames[kSectionKinds] = {
    ".debug_info",     ".debug_abbrev", ".debug_str",     ".debug_line_str",    ".debug_loclists",
    ".debug_rnglists", ".debug_line",   ".debug_addr",    ".debug_str_offsets", ".debug_loc",
    ".debug_ranges",   ".debug_macro",  ".debug_aranges", ".eh_frame_hdr",      ".eh_frame",
};

// What one file's headers give; a section kind that is not found keeps its zero range, which means
// absent.
struct TElf {
    std::vector<TLoadSegment> Segments;
    std::vector<TFileRange> Code;
    std::array<TFileRange, kSectionKinds> Sections{};
};

// Copies sizeof(T) bytes at offset into out without assuming alignment; the bound is tested as a
// subtraction after offset <= size, so offset plus size cannot wrap.
template <typename T>
bool ReadAt(std::string_view file, uint64_t offset, T& out) {
    if (offset > file.size() || file.size() - offset < sizeof(T)) {
        return false;
    }
    std::memcpy(&out, file.data() + offset, sizeof(T));
    return true;
}

// Whether size bytes at offset lie inside the file; e.g. offset 10 and size 5 in a 12-byte file
// fail, since 5 > 12 - 10.
bool Fits(std::string_view file, uint64_t offset, uint64_t size) {
    return offset <= file.size() && size <= file.size() - offset;
}

std::optional<TElf> ReadElf(std::string_view file) {
    Elf64_Ehdr header;
    // Only 64-bit, little-endian x86-64 files whose program header entries have the expected size
    // are read at all.
    if (!ReadAt(file, 0, header) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
        header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_ident[EI_DATA] != ELFDATA2LSB ||
        header.e_machine != EM_X86_64 || header.e_phentsize != sizeof(Elf64_Phdr)) {
        return std::nullopt;
    }
    TElf elf;
    for (unsigned i = 0; i < header.e_phnum; ++i) {
        Elf64_Phdr segment;
        if (!ReadAt(file, header.e_phoff + uint64_t{i} * sizeof segment, segment)) {
            return std::nullopt;
        }
        if (segment.p_type != PT_LOAD) {
            continue;
        }
        // A segment whose bytes leave the file, whose memory is smaller than its file bytes, or
        // whose address or size exceeds 2^46 rejects the whole file, as does a 65th load segment,
        // so the result stays within what ReadProgramLayout accepts.
        if (!Fits(file, segment.p_offset, segment.p_filesz) || segment.p_memsz < segment.p_filesz ||
            segment.p_vaddr > (uint64_t{1} << 46) || segment.p_memsz > (uint64_t{1} << 46) ||
            elf.Segments.size() >= kMaxLayoutRanges) {
            return std::nullopt;
        }
        elf.Segments.push_back(
            {static_cast<int64_t>(segment.p_offset), static_cast<int64_t>(segment.p_filesz),
             static_cast<int64_t>(segment.p_vaddr), static_cast<int64_t>(segment.p_memsz),
             (segment.p_flags & PF_X) != 0});
    }
    Elf64_Shdr names;
    if (header.e_shnum == 0 || header.e_shentsize != sizeof(Elf64_Shdr) ||
        !ReadAt(file, header.e_shoff + uint64_t{header.e_shstrndx} * sizeof names, names) ||
        !Fits(file, names.sh_offset, names.sh_size)) {
        // No section headers: the code is what the code segments hold.
        for (const TLoadSegment& s : elf.Segments) {
            // Only executable segments with bytes in the file count, one range each, unmerged.
            if (s.Code && s.FileSize > 0) {
                elf.Code.push_back({s.Offset, s.FileSize});
            }
        }
        return elf;
    }
    const std::string_view nameTable = file.substr(names.sh_offset, names.sh_size);
    for (unsigned i = 0; i < header.e_shnum; ++i) {
        Elf64_Shdr section;
        // Sections without file bytes (SHT_NOBITS), empty ones, ones outside the file or with a
        // name offset past the name table are skipped, not fatal.
        if (!ReadAt(file, header.e_shoff + uint64_t{i} * sizeof section, section) ||
            section.sh_type == SHT_NOBITS || section.sh_size == 0 ||
            !Fits(file, section.sh_offset, section.sh_size) ||
            section.sh_name >= nameTable.size()) {
            continue;
        }
        const TFileRange range{static_cast<int64_t>(section.sh_offset),
                               static_cast<int64_t>(section.sh_size)};
        // Allocated executable sections are code whatever their name and are never matched against
        // kSectionNames.
        if ((section.sh_flags & SHF_EXECINSTR) != 0 && (section.sh_flags & SHF_ALLOC) != 0) {
            elf.Code.push_back(range);
            continue;
        }
        // Compressed sections are not recorded, since their file bytes are not the section's
        // contents.
        if ((section.sh_flags & SHF_COMPRESSED) != 0) {
            continue;
        }
        const std::string_view rest = nameTable.substr(section.sh_name);
        // The name runs to the next NUL, or to the table's end when there is none.
        const std::string_view name = rest.substr(0, rest.find('\0'));
        for (size_t kind = 0; kind < kSectionKinds; ++kind) {
            // If two sections share a name, the later header wins.
            if (name == kSectionNames[kind]) {
                elf.Sections[kind] = range;
            }
        }
    }
    // Adjacent code sections (.init, .plt, .text, .fini) as one range.
    std::sort(elf.Code.begin(), elf.Code.end(),
              [](const TFileRange& a, const TFileRange& b) { return a.Offset < b.Offset; });
    std::vector<TFileRange> merged;
    for (const TFileRange& range : elf.Code) {
        // A range starting within 64 bytes of the previous end joins it, gap included; e.g. .plt
        // at 0x1000 of 0x20 bytes and .text at 0x1040 become one range from 0x1000. std::max keeps
        // a range nested in the previous one from shrinking it.
        if (!merged.empty() && range.Offset <= merged.back().End() + 64) {
            merged.back().Size = std::max(merged.back().End(), range.End()) - merged.back().Offset;
        } else {
            merged.push_back(range);
        }
    }
    elf.Code = merged;
    return elf;
}

}  // namespace

TProgramLayout ReadElfLayout(std::string_view oldFile, std::string_view newFile) {
    const std::optional<TElf> old = ReadElf(oldFile);
    const std::optional<TElf> updated = ReadElf(newFile);
    // Only the old file's code goes into the layout, so only its count is limited, after merging.
    if (!old || !updated || old->Segments.empty() || updated->Segments.empty() ||
        old->Code.size() > kMaxLayoutRanges) {
        return {};
    }
    TProgramLayout layout;
    layout.OldSegments = old->Segments;
    layout.NewSegments = updated->Segments;
    layout.OldCode = old->Code;
    for (size_t kind = 0; kind < kSectionKinds; ++kind) {
        // A section predictions read must be where the other file has one.
        if (old->Sections[kind].Size > 0 && updated->Sections[kind].Size > 0) {
            layout.OldSections[kind] = old->Sections[kind];
            layout.NewSections[kind] = updated->Sections[kind];
        }
    }
    // The product takes only a layout it can check; one it would refuse is
    // no use.
    const auto oldSize = static_cast<int64_t>(oldFile.size());
    const auto newSize = static_cast<int64_t>(newFile.size());
    // Besides sizes and counts, this refuses code ranges that overlap a reference-carrying
    // section, which the 64-byte merge above can produce.
    if (!ReadProgramLayout(WriteProgramLayout(layout), oldSize, newSize)) {
        return {};
    }
    return layout;
}

}  // namespace km
