#pragma once

// A command's options as a table, as the descriptor's elements are one: a
// row names an option, says whether a value follows it and what takes it
// into what the command line gives; the command's loop reads the table.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qbpublish {

template <class T>
struct TCommandOption {
    const char* Name;
    bool TakesValue;
    // Puts value ("" for an option without one) where it goes in given; ""
    // or what is wrong with it.
    std::string (*Take)(const std::string& name, const std::string& value, T& given);
};

// The row of options named name, nullptr where none is.
template <class T, size_t N>
const TCommandOption<T>* FindCommandOption(const TCommandOption<T> (&options)[N],
                                           std::string_view name) {
    for (const TCommandOption<T>& option : options) {
        if (name == option.Name) {
            return &option;
        }
    }
    return nullptr;
}

// The takers of the simplest options: a switch of given, a value put in a
// field of given, or appended to a list of it.
template <class T, bool T::*Field>
std::string TakeSwitch(const std::string&, const std::string&, T& given) {
    given.*Field = true;
    return {};
}

template <class T, std::string T::*Field>
std::string TakeAssigned(const std::string&, const std::string& value, T& given) {
    given.*Field = value;
    return {};
}

template <class T, std::vector<std::string> T::*List>
std::string TakeAppended(const std::string&, const std::string& value, T& given) {
    (given.*List).push_back(value);
    return {};
}

// Reads the words of a command (args[0] its name) into given: an option of
// options takes the word after it where it takes a value, and the one word
// that is none and does not start with "--" is operand. "" or what is
// wrong: an option's own message, or an unexpected word with usage (an
// option whose value is missing is one).
template <class T, size_t N>
std::string ReadCommandWords(const std::vector<std::string>& args,
                             const TCommandOption<T> (&options)[N], T& given, std::string& operand,
                             const char* usage) {
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string& arg = args[i];
        const TCommandOption<T>* option = FindCommandOption(options, arg);
        if (option != nullptr && (!option->TakesValue || i + 1 < args.size())) {
            const std::string value = option->TakesValue ? args[++i] : std::string();
            if (std::string wrong = option->Take(arg, value, given); !wrong.empty()) {
                return wrong;
            }
        } else if (operand.empty() && !arg.starts_with("--")) {
            operand = arg;
        } else {
            return "unexpected argument \"" + arg + "\"\n\n" + usage;
        }
    }
    return {};
}

}  // namespace qbpublish
