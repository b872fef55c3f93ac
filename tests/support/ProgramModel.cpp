/*
 * Builds a model of a program as functions of symbolic instructions that refer to other functions
 * or data items by index. It edits that model as a source change would, with inserting or moving a
 * function renumbering the references, and links it into a small ELF64 executable. Link places
 * each function on a 16-byte boundary from one page in, and the data page-aligned after the code
 * and mapped a page further in memory. It then encodes each reference as a 32-bit displacement to
 * its target's final address. Optional DWARF sections name each function with its address and
 * size, and the headers are written last over the zeros left at the file's start.
 */
#include "support/ProgramModel.h"

#include <elf.h>

#include <cstring>
#include <functional>
#include <random>

namespace kmtest {
namespace {

// A code address is kBase plus the file offset: the first function, at offset 0x1000, sits at
// 0x401000.
constexpr uint64_t kBase = 0x400000;
constexpr uint64_t kPage = 0x1000;
// The data segment lies a page further in memory than in the file, as
// linkers place writable data.
constexpr uint64_t kDataGap = kPage;

template <typename T>
void Append(std::string& out, const T& value) {
    out.append(reinterpret_cast<const char*>(&value), sizeof value);
}

void Pad(std::string& out, size_t alignment, char fill) {
    while (out.size() % alignment != 0) {
        out.push_back(fill);
    }
}

// Unsigned LEB128: seven bits per byte, low bits first, with the top bit set while more bytes
// follow. 300 becomes 0xAC 0x02.
void PutUleb(std::string& out, uint64_t value) {
    do {
        const auto byte = static_cast<unsigned char>(value & 0x7f);
        value >>= 7;
        out.push_back(static_cast<char>(value != 0 ? byte | 0x80 : byte));
    } while (value != 0);
}

// These sizes must match the bytes Link emits, because Link computes every address from them
// before writing anything. A call or jump is one opcode byte plus a 4-byte displacement, a branch
// two plus four, and a data reference three plus four.
size_t InstructionSize(const TInstruction& instruction) {
    switch (instruction.Kind) {
        case TInstruction::TKind::Plain:
            return instruction.Bytes.size();
        case TInstruction::TKind::Call:
        case TInstruction::TKind::Jump:
            return 5;
        case TInstruction::TKind::Branch:
            return 6;
        case TInstruction::TKind::DataRef:
            return 7;
    }
    return 0;
}

// One to six bytes, each within 0x40..0x7F.
std::string PlainInstruction(std::mt19937& random) {
    std::string bytes;
    const size_t length = 1 + random() % 6;
    for (size_t i = 0; i < length; ++i) {
        bytes.push_back(static_cast<char>(0x40 + random() % 64));
    }
    return bytes;
}

// The debugging information: a unit naming the program, a subprogram per
// function (name, address, size, type) and the type they share after them.
struct TDebug {
    std::string Info;
    std::string Abbrev;
    std::string Str;
};

// addresses and sizes hold one entry per function, in the model's order.
TDebug MakeDebug(const TProgramModel& model, const std::vector<uint64_t>& addresses,
                 const std::vector<uint64_t>& sizes) {
    TDebug debug;
    // Abbreviations: 1 unit (name strp, low_pc addr), 2 subprogram (name
    // strp, low_pc addr, high_pc data4, type ref4), 3 base type (name strp,
    // byte_size data1).
    const std::vector<std::vector<uint64_t>> abbrevs = {
        {1, 0x11, 1, 0x03, 0x0e, 0x11, 0x01},
        {2, 0x2e, 0, 0x03, 0x0e, 0x11, 0x01, 0x12, 0x06, 0x49, 0x13},
        {3, 0x24, 0, 0x03, 0x0e, 0x0b, 0x0b},
    };
    for (const std::vector<uint64_t>& abbrev : abbrevs) {
        PutUleb(debug.Abbrev, abbrev[0]);
        PutUleb(debug.Abbrev, abbrev[1]);
        debug.Abbrev.push_back(static_cast<char>(abbrev[2]));
        for (size_t i = 3; i < abbrev.size(); ++i) {
            PutUleb(debug.Abbrev, abbrev[i]);
        }
        // Each abbreviation ends with a zero attribute/form pair, and the lone zero after the loop
        // ends the table.
        debug.Abbrev.append(2, '\0');
    }
    debug.Abbrev.push_back('\0');
    // Appends text and its terminator to the string section and returns the text's offset, which
    // the entries store as a 4-byte reference.
    const auto string = [&](const std::string& text) {
        const auto at = static_cast<uint32_t>(debug.Str.size());
        debug.Str += text;
        debug.Str.push_back('\0');
        return at;
    };
    std::string entries;
    // typeAt is the offset of the base type entry from the unit's start. It counts the 12-byte
    // header, the unit entry (code, 4-byte name, 8-byte address), then 21 bytes per subprogram
    // (code, name, address, 4-byte size, 4-byte type). With 3 functions it is 12 + 13 + 63 = 88,
    // and the appends below must keep these widths.
    const uint32_t header = 12;
    const uint32_t typeAt =
        header + 1 + 4 + 8 + static_cast<uint32_t>(model.Functions.size()) * (1 + 4 + 8 + 4 + 4);
    entries.push_back(1);
    Append(entries, string("program"));
    // With no functions, the unit still gets kBase as its low address.
    Append(entries, addresses.empty() ? kBase : addresses[0]);
    for (size_t i = 0; i < model.Functions.size(); ++i) {
        entries.push_back(2);
        Append(entries, string(model.Functions[i].Name));
        Append(entries, addresses[i]);
        Append(entries, static_cast<uint32_t>(sizes[i]));
        Append(entries, typeAt);
    }
    entries.push_back(3);
    Append(entries, string("int"));
    // The base type's byte size: one data1 byte.
    entries.push_back(4);
    entries.append(2, '\0');  // the type's and the unit's ends
    // The unit length leaves out its own 4 bytes, so it is the other 8 bytes of the header plus
    // the entries.
    Append(debug.Info, static_cast<uint32_t>(header - 4 + entries.size()));
    Append(debug.Info, static_cast<uint16_t>(5));
    debug.Info.push_back(1);  // a compile unit
    debug.Info.push_back(8);  // address size
    // The offset of the abbreviation table, which is the only one and starts at 0.
    Append(debug.Info, static_cast<uint32_t>(0));
    debug.Info += entries;
    return debug;
}

}  // namespace

// Of 16 equally likely draws, 2 make a call, 1 a jump or branch, 1 a data reference, and the rest
// plain bytes. With no functions or no data in the model, those draws fall back to plain bytes.
// Targets are indices into the model, so a function may call itself or a placeholder. The body
// always ends with a ret.
TFunction RandomFunction(const TProgramModel& model, const std::string& name, unsigned seed) {
    std::mt19937 random(seed);
    TFunction function;
    function.Name = name;
    const size_t length = 20 + random() % 40;
    for (size_t i = 0; i < length; ++i) {
        TInstruction instruction;
        const unsigned kind = random() % 16;
        if (kind < 2 && !model.Functions.empty()) {
            instruction.Kind = TInstruction::TKind::Call;
            instruction.Target = random() % model.Functions.size();
        } else if (kind == 2 && !model.Functions.empty()) {
            instruction.Kind =
                random() % 2 == 0 ? TInstruction::TKind::Jump : TInstruction::TKind::Branch;
            instruction.Target = random() % model.Functions.size();
        } else if (kind == 3 && !model.Data.empty()) {
            instruction.Kind = TInstruction::TKind::DataRef;
            instruction.Target = random() % model.Data.size();
        } else {
            instruction.Bytes = PlainInstruction(random);
        }
        function.Body.push_back(instruction);
    }
    function.Body.push_back({TInstruction::TKind::Plain, "\xc3", 0});  // ret
    return function;
}

TProgramModel RandomProgram(size_t functions, unsigned seed) {
    std::mt19937 random(seed);
    TProgramModel model;
    for (size_t i = 0; i < functions; ++i) {
        // One data item per function, each 8 to 63 random bytes.
        std::string item(8 + random() % 56, '\0');
        for (char& byte : item) {
            byte = static_cast<char>(random());
        }
        model.Data.push_back(item);
        // Placeholders, so that the calls of the first functions reach the
        // later ones too.
        model.Functions.push_back({"f" + std::to_string(i), {}});
    }
    for (size_t i = 0; i < functions; ++i) {
        // Each function's seed is derived from the program's, so the same seed and count always
        // give the same program.
        model.Functions[i] = RandomFunction(model, "f" + std::to_string(i), seed * 1000 + i);
    }
    return model;
}

// Each function alternates 30 one-byte plain instructions with 30 calls to random functions, so it
// is dense with calls and 30 * (1 + 5) + 1 = 181 bytes long.
TProgramModel CallingProgram(size_t functions, unsigned seed) {
    std::mt19937 random(seed);
    TProgramModel model;
    model.Functions.resize(functions);
    for (size_t i = 0; i < functions; ++i) {
        model.Functions[i].Name = "c" + std::to_string(i);
        for (int k = 0; k < 30; ++k) {
            model.Functions[i].Body.push_back({TInstruction::TKind::Plain, "\x90", 0});
            model.Functions[i].Body.push_back(
                {TInstruction::TKind::Call, "", random() % functions});
        }
        model.Functions[i].Body.push_back({TInstruction::TKind::Plain, "\xc3", 0});
    }
    return model;
}

namespace {

// Renumbers the functions that calls and jumps reach by where.
void Renumber(TProgramModel& model, const std::function<size_t(size_t)>& where) {
    for (TFunction& function : model.Functions) {
        for (TInstruction& instruction : function.Body) {
            if (instruction.Kind != TInstruction::TKind::Plain &&
                instruction.Kind != TInstruction::TKind::DataRef) {
                // Call, Jump and Branch targets index functions. DataRef targets index data items
                // and are left unchanged.
                instruction.Target = where(instruction.Target);
            }
        }
    }
}

}  // namespace

void InsertFunction(TProgramModel& model, size_t at, TFunction function) {
    // References to slot `at` or later move up by one before the insertion, so they keep naming
    // the same functions: inserting at 2 turns a call to 2 into a call to 3. The new function's
    // own targets are not renumbered, so they must already use the new numbering.
    Renumber(model, [at](size_t target) { return target >= at ? target + 1 : target; });
    model.Functions.insert(model.Functions.begin() + static_cast<std::ptrdiff_t>(at),
                           std::move(function));
}

void MoveFunction(TProgramModel& model, size_t from, size_t to) {
    // Moving 1 to 3 sends references to 1 to 3, and those to 2 and 3 down to 1 and 2. Moving 3 to
    // 1 sends 3 to 1, and 1 and 2 up to 2 and 3.
    Renumber(model, [from, to](size_t target) {
        if (target == from) {
            return to;
        }
        if (from < to && target > from && target <= to) {
            return target - 1;
        }
        if (to < from && target >= to && target < from) {
            return target + 1;
        }
        return target;
    });
    // Erasing and then inserting at `to` leaves the function at index `to`, which matches the
    // renumbering above.
    TFunction moved = std::move(model.Functions[from]);
    model.Functions.erase(model.Functions.begin() + static_cast<std::ptrdiff_t>(from));
    model.Functions.insert(model.Functions.begin() + static_cast<std::ptrdiff_t>(to),
                           std::move(moved));
}

std::string Link(const TProgramModel& model) {
    // The ELF header and both program headers must fit in the first page, which stays zero until
    // they are written over it at the end.
    constexpr size_t kHeaders = sizeof(Elf64_Ehdr) + 2 * sizeof(Elf64_Phdr);
    const uint64_t codeAt = kPage;
    // Where each function and data item goes.
    std::vector<uint64_t> functionAt;
    std::vector<uint64_t> functionSize;
    uint64_t at = codeAt;
    for (const TFunction& function : model.Functions) {
        // Function starts round up to 16: a function ending at 0x1013 puts the next one at 0x1020.
        at = (at + 15) / 16 * 16;
        functionAt.push_back(at);
        uint64_t size = 0;
        for (const TInstruction& instruction : function.Body) {
            size += InstructionSize(instruction);
        }
        functionSize.push_back(size);
        at += size;
    }
    const uint64_t codeEnd = at;
    // Data starts at the next page boundary in the file, so code ending at 0x1234 puts it at
    // 0x2000. Items are then 8-aligned within it.
    const uint64_t dataAt = (codeEnd + kPage - 1) / kPage * kPage;
    std::vector<uint64_t> dataOffsets;
    at = dataAt;
    for (const std::string& item : model.Data) {
        at = (at + 7) / 8 * 8;
        dataOffsets.push_back(at);
        at += item.size();
    }
    const uint64_t dataEnd = at;
    const auto codeAddress = [](uint64_t offset) { return kBase + offset; };
    // Data addresses add kDataGap, so the same file offset lies a page higher for data than for
    // code.
    const auto dataAddress = [](uint64_t offset) { return kBase + kDataGap + offset; };

    std::string file(codeAt, '\0');
    for (size_t f = 0; f < model.Functions.size(); ++f) {
        // Padding reaches the same 16-byte starts as the layout pass, so the offsets of both
        // passes agree.
        Pad(file, 16, '\xcc');
        for (const TInstruction& instruction : model.Functions[f].Body) {
            // end is the file offset just past this instruction, and displacements count from
            // there. A call at 0x1000 to a function at 0x1040 ends at 0x1005 and stores 0x3B.
            const uint64_t end = file.size() + InstructionSize(instruction);
            int64_t target = 0;
            switch (instruction.Kind) {
                case TInstruction::TKind::Plain:
                    file += instruction.Bytes;
                    continue;
                case TInstruction::TKind::Call:
                case TInstruction::TKind::Jump:
                    file.push_back(instruction.Kind == TInstruction::TKind::Call ? '\xe8' : '\xe9');
                    target = static_cast<int64_t>(codeAddress(functionAt[instruction.Target]));
                    break;
                case TInstruction::TKind::Branch:
                    file += "\x0f\x85";
                    target = static_cast<int64_t>(codeAddress(functionAt[instruction.Target]));
                    break;
                case TInstruction::TKind::DataRef:
                    file += "\x48\x8d\x05";  // lea rax, [rip + item]
                    target = static_cast<int64_t>(dataAddress(dataOffsets[instruction.Target]));
                    break;
            }
            // For a data reference, the target is a data address that includes kDataGap while the
            // end is a code address, so the gap is part of the displacement.
            Append(file, static_cast<int32_t>(target - static_cast<int64_t>(codeAddress(end))));
        }
    }
    // Zeros fill the file from the end of code to dataAt, and before each item up to its 8-aligned
    // offset.
    file.resize(dataAt, '\0');
    for (size_t i = 0; i < model.Data.size(); ++i) {
        file.resize(dataOffsets[i], '\0');
        file += model.Data[i];
    }
    // Sections: null, .text, .data, then the debugging information and the
    // section names.
    struct TSection {
        std::string Name;
        uint32_t Type;
        uint64_t Flags;
        uint64_t Address;
        uint64_t Offset;
        uint64_t Size;
    };
    // Offsets and sizes repeat the layout above, and .data's address includes the data gap.
    std::vector<TSection> sections = {
        {"", SHT_NULL, 0, 0, 0, 0},
        {".text", SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR, codeAddress(codeAt), codeAt,
         codeEnd - codeAt},
        {".data", SHT_PROGBITS, SHF_ALLOC | SHF_WRITE, dataAddress(dataAt), dataAt,
         dataEnd - dataAt},
    };
    if (model.Debug) {
        std::vector<uint64_t> addresses;
        for (const uint64_t offset : functionAt) {
            addresses.push_back(codeAddress(offset));
        }
        const TDebug debug = MakeDebug(model, addresses, functionSize);
        for (const auto& [name, bytes] :
             {std::pair<const char*, const std::string*>{".debug_info", &debug.Info},
              {".debug_abbrev", &debug.Abbrev},
              {".debug_str", &debug.Str}}) {
            // Debug sections follow the data unaligned and get no address, since no flag marks
            // them for loading.
            sections.push_back({name, SHT_PROGBITS, 0, 0, file.size(), bytes->size()});
            file += *bytes;
        }
    }
    std::string names;
    std::vector<uint32_t> nameAt;
    // .shstrtab is pushed before the names are collected, so its own name is in the table. Its
    // offset and size are filled in afterwards.
    sections.push_back({".shstrtab", SHT_STRTAB, 0, 0, 0, 0});
    for (const TSection& section : sections) {
        nameAt.push_back(static_cast<uint32_t>(names.size()));
        names += section.Name;
        names.push_back('\0');
    }
    sections.back().Offset = file.size();
    sections.back().Size = names.size();
    file += names;
    // The section header table starts 8-aligned after the names.
    Pad(file, 8, '\0');
    const uint64_t sectionsAt = file.size();
    for (size_t i = 0; i < sections.size(); ++i) {
        Elf64_Shdr header{};
        header.sh_name = nameAt[i];
        header.sh_type = sections[i].Type;
        header.sh_flags = sections[i].Flags;
        header.sh_addr = sections[i].Address;
        header.sh_offset = sections[i].Offset;
        header.sh_size = sections[i].Size;
        // Every section claims an alignment of 1.
        header.sh_addralign = 1;
        Append(file, header);
    }

    Elf64_Ehdr elf{};
    std::memcpy(elf.e_ident, ELFMAG, SELFMAG);
    elf.e_ident[EI_CLASS] = ELFCLASS64;
    elf.e_ident[EI_DATA] = ELFDATA2LSB;
    elf.e_ident[EI_VERSION] = EV_CURRENT;
    elf.e_type = ET_EXEC;
    // OtherMachine changes only the machine field; the code bytes are the same either way.
    elf.e_machine = model.OtherMachine ? EM_AARCH64 : EM_X86_64;
    elf.e_version = EV_CURRENT;
    elf.e_entry = codeAddress(codeAt);
    elf.e_phoff = sizeof(Elf64_Ehdr);
    elf.e_shoff = sectionsAt;
    elf.e_ehsize = sizeof(Elf64_Ehdr);
    elf.e_phentsize = sizeof(Elf64_Phdr);
    elf.e_phnum = 2;
    elf.e_shentsize = sizeof(Elf64_Shdr);
    elf.e_shnum = static_cast<uint16_t>(sections.size());
    // The names section is the last entry, so its index is the count minus one.
    elf.e_shstrndx = static_cast<uint16_t>(sections.size() - 1);
    std::string headers;
    Append(headers, elf);
    // The fields are type, flags, file offset, virtual and physical address, file size, memory
    // size and alignment. The code segment maps exactly its bytes.
    Elf64_Phdr code{
        PT_LOAD,          PF_R | PF_X,      codeAt, codeAddress(codeAt), codeAddress(codeAt),
        codeEnd - codeAt, codeEnd - codeAt, kPage};
    // The memory size is 256 bytes more than the file size, so the loader zero-fills that much
    // past the data.
    Elf64_Phdr data{PT_LOAD,
                    PF_R | PF_W,
                    dataAt,
                    dataAddress(dataAt),
                    dataAddress(dataAt),
                    dataEnd - dataAt,
                    dataEnd - dataAt + 256,
                    kPage};
    Append(headers, code);
    Append(headers, data);
    static_assert(kHeaders <= kPage);
    // The headers overwrite the start of the zero page the file began with.
    file.replace(0, headers.size(), headers);
    return file;
}

}  // namespace kmtest
