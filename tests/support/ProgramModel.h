#pragma once

// Small x86-64 programs for the delta tests, described rather than
// compiled: functions of plain instructions, calls and jumps to other
// functions and operands that address data relative to the instruction
// pointer, and data items; linked as a linker would (each function and item
// at its address, every displacement right) into an ELF file with a code
// and a data segment and, if asked, DWARF debugging information naming each
// function. Changing the model and linking again gives a rebuild.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kmtest {

struct TInstruction {
    enum class TKind { Plain, Call, Jump, Branch, DataRef };
    TKind Kind = TKind::Plain;
    std::string Bytes;  // Plain: the instruction's bytes
    size_t Target = 0;  // Call, Jump, Branch: a function; DataRef: a data item
};

struct TFunction {
    std::string Name;
    std::vector<TInstruction> Body;
};

struct TProgramModel {
    std::vector<TFunction> Functions;
    std::vector<std::string> Data;
    bool Debug = false;
    // Another machine than x86-64 in the header: the same bytes, but no
    // program a diff patch predicts.
    bool OtherMachine = false;
};

// A program of functions functions of a few dozen instructions each, about
// one in four a call, jump or data reference, and a data item per function.
TProgramModel RandomProgram(size_t functions, unsigned seed);

// A program of functions functions that are little but calls to each
// other, one-byte instructions between them.
TProgramModel CallingProgram(size_t functions, unsigned seed);

// A function like those of RandomProgram, calling and addressing among
// functions and items functions and items of model.
TFunction RandomFunction(const TProgramModel& model, const std::string& name, unsigned seed);

// Puts function at index at, or moves the function at from to index to,
// with every call and jump still reaching the function it reached.
void InsertFunction(TProgramModel& model, size_t at, TFunction function);
void MoveFunction(TProgramModel& model, size_t from, size_t to);

// The ELF file of model.
std::string Link(const TProgramModel& model);

}  // namespace kmtest
