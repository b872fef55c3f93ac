/*
 * Implements a reg-style command line over a file-backed registry store. Run hands the arguments
 * to Parse, which checks all syntax before any store is opened and builds a TCommand, reporting
 * problems as TSyntaxError, which Run prints with a usage hint. A help argument makes Parse return
 * nothing, and Run prints Usage. Otherwise Query, Add or Delete opens a TRegistryStore on the
 * single hive the key names, writes results to out and errors to err, and returns the exit code, 0
 * or 1.
 */
#include "QbRegCommand.h"

#include <functional>
#include <optional>
#include <string_view>

#include "QbRegData.h"
#include "common/base/TextUtil.h"
#include "common/registry/RegistryStore.h"

namespace qbreg {
namespace {

using km::THive;
using km::TRegistryStore;

// One message for a missing key, a missing value and a recursive search without matches, so the
// output does not say which was absent.
constexpr const char* kNotFound =
    "ERROR: The system was unable to find the specified registry key or value.";

// Argument errors, reported before anything is touched.
struct TSyntaxError {
    std::string message;
};

enum class TOperation { Query, Add, Delete };

// What Parse gathers; the optionals separate "not given" from "given empty".
struct TCommand {
    TOperation operation = TOperation::Query;
    THive hive = THive::HKEY_CURRENT_USER;
    std::string key;                       // below the hive, without leading or trailing backslash
    std::optional<std::string> valueName;  // /v NAME, or "" for /ve
    bool allValues = false;                // /va
    bool recursive = false;                // query /s
    std::optional<std::string> type;       // /t
    std::optional<std::string> data;       // /d
    std::optional<std::string> separator;  // add /s
    bool force = false;                    // /f
};

// Parse looks for these in every argument, not only the first.
bool IsHelp(std::string_view arg) {
    return arg == "/?" || arg == "-?" || arg == "-h" || arg == "--help" || arg == "/h";
}

const char* HiveName(THive hive) {
    return hive == THive::HKEY_CURRENT_USER ? "HKEY_CURRENT_USER" : "HKEY_LOCAL_MACHINE";
}

// An empty key shows the bare hive: key "" gives "HKEY_CURRENT_USER", key "Software\A" gives
// "HKEY_CURRENT_USER\Software\A".
std::string KeyName(THive hive, const std::string& key) {
    return key.empty() ? HiveName(hive) : std::string(HiveName(hive)) + "\\" + key;
}

void ParseKey(std::string_view text, TCommand& command) {
    // The hive is the text before the first backslash, or all of it when there is none, matched
    // without regard to ASCII case; "hklm\Soft\" gives HKLM and, after one trailing backslash is
    // dropped, the key "Soft".
    const size_t slash = text.find('\\');
    const std::string_view hive = text.substr(0, slash);
    if (km::SameTextAscii(hive, "HKCU") || km::SameTextAscii(hive, "HKEY_CURRENT_USER")) {
        command.hive = THive::HKEY_CURRENT_USER;
    } else if (km::SameTextAscii(hive, "HKLM") || km::SameTextAscii(hive, "HKEY_LOCAL_MACHINE")) {
        command.hive = THive::HKEY_LOCAL_MACHINE;
    } else {
        throw TSyntaxError{"ERROR: Invalid key name \"" + std::string(text) +
                           "\": it must begin with HKCU\\ or HKLM\\."};
    }
    std::string_view path = slash == std::string_view::npos ? "" : text.substr(slash + 1);
    if (!path.empty() && path.back() == '\\') {
        path.remove_suffix(1);
    }
    // A leading backslash (text "HKCU" followed by two backslashes and "A") or a doubled one
    // inside the path stands for an empty key name and is refused.
    if (path.find("\\\\") != std::string_view::npos || (!path.empty() && path.front() == '\\')) {
        throw TSyntaxError{"ERROR: Invalid key name \"" + std::string(text) + "\"."};
    }
    command.key = std::string(path);
}

// Takes the option args[i] (and its value, which moves i on) into command.
void ParseOption(const std::vector<std::string>& args, size_t& i, TCommand& command,
                 bool& nameGiven) {
    const bool query = command.operation == TOperation::Query;
    const bool add = command.operation == TOperation::Add;
    const bool remove = command.operation == TOperation::Delete;
    const std::string& arg = args[i];
    // Takes the following argument as the option's value and moves i past it, so the caller's loop
    // resumes after the value.
    const auto next = [&]() -> std::string {
        if (i + 1 >= args.size()) {
            throw TSyntaxError{"ERROR: Invalid syntax: " + arg + " needs a value."};
        }
        return args[++i];
    };
    const auto once = [&](bool already) {
        if (already) {
            throw TSyntaxError{"ERROR: Invalid syntax: " + arg + " is given twice."};
        }
    };
    // Case-insensitive, and a leading '-' may stand for '/': "-VE" matches "/ve"; the size test
    // keeps arg[0] from being read on an empty argument.
    const auto is = [&](const char* option) {
        return arg.size() == std::string_view(option).size() && arg[0] == '-'
                   ? km::SameTextAscii(arg.substr(1), option + 1)
                   : km::SameTextAscii(arg, option);
    };
    // /va counts only for delete; with query or add it reaches the final error. nameGiven, kept by
    // Parse across calls, allows one of the three.
    if (is("/v") || is("/ve") || (remove && is("/va"))) {
        if (nameGiven) {
            throw TSyntaxError{"ERROR: Invalid syntax: use only one of /v, /ve and /va."};
        }
        nameGiven = true;
        if (is("/va")) {
            command.allValues = true;
        } else {
            // /ve stores the empty name, which names the default value.
            command.valueName = is("/v") ? next() : std::string();
        }
    } else if (query && is("/s")) {
        once(command.recursive);
        command.recursive = true;
    } else if (add && is("/s")) {
        once(command.separator.has_value());
        command.separator = next();
        if (command.separator->empty()) {
            throw TSyntaxError{"ERROR: Invalid syntax: the separator must not be empty."};
        }
    } else if (add && is("/t")) {
        once(command.type.has_value());
        command.type = next();
    } else if (add && is("/d")) {
        once(command.data.has_value());
        command.data = next();
    } else if ((add || remove) && is("/f")) {
        once(command.force);
        command.force = true;
    } else {
        throw TSyntaxError{"ERROR: Invalid syntax: unexpected argument \"" + arg + "\"."};
    }
}

std::optional<TCommand> Parse(const std::vector<std::string>& args) {
    if (args.empty()) {
        throw TSyntaxError{"ERROR: Invalid syntax: an operation is needed."};
    }
    if (IsHelp(args[0])) {
        return std::nullopt;
    }
    TCommand command;
    const std::string& op = args[0];
    if (km::SameTextAscii(op, "query")) {
        command.operation = TOperation::Query;
    } else if (km::SameTextAscii(op, "add")) {
        command.operation = TOperation::Add;
    } else if (km::SameTextAscii(op, "delete")) {
        command.operation = TOperation::Delete;
    } else {
        throw TSyntaxError{"ERROR: Invalid syntax: unknown operation \"" + op + "\"."};
    }
    // Help is looked for anywhere only after the operation is known, so an unknown operation is an
    // error even when help follows it.
    for (const std::string& arg : args) {
        if (IsHelp(arg)) {
            return std::nullopt;
        }
    }
    // The key must come second; an option there means the key was left out.
    if (args.size() < 2 || args[1].empty() || args[1][0] == '/' || args[1][0] == '-') {
        throw TSyntaxError{"ERROR: Invalid syntax: a key is needed."};
    }
    ParseKey(args[1], command);

    bool nameGiven = false;
    // ParseOption moves i past any value it takes, so the loop never reads a value as an option.
    for (size_t i = 2; i < args.size(); ++i) {
        ParseOption(args, i, command, nameGiven);
    }
    const bool add = command.operation == TOperation::Add;
    const bool remove = command.operation == TOperation::Delete;
    // /t, /d and /s only shape a value, so add needs /v or /ve to use them.
    if (add && !command.valueName && (command.type || command.data || command.separator)) {
        throw TSyntaxError{"ERROR: Invalid syntax: /t, /d and /s need /v or /ve."};
    }
    // Delete at the hive root is allowed only with /v, /ve or /va, which leave the keys in place.
    if (remove && command.key.empty() && !nameGiven) {
        throw TSyntaxError{"ERROR: Invalid key name: a whole hive cannot be deleted."};
    }
    return command;
}

// Four-space indents between fields: a value "Path" of type REG_SZ holding "x" prints "    Path
// REG_SZ    x".
std::string ValueLine(const km::TRegNamedValue& value) {
    return "    " + (value.Name.empty() ? std::string("(Default)") : value.Name) + "    " +
           TypeName(value.Value.Type) + "    " + FormatData(value.Value) + "\n";
}

std::string WriteError(THive hive) {
    return "ERROR: Access is denied: the registry hive \"" + km::RegistryHiveFile(hive).string() +
           "\" cannot be written.";
}

// The value with its name as stored.
std::optional<km::TRegNamedValue> FindValue(TRegistryStore& store, km::TRegKeyId key,
                                            const std::string& name) {
    // Names compare with SameText but the stored spelling is returned; a key whose values cannot
    // be listed has no match.
    for (auto& value : store.Values(key).value_or(std::vector<km::TRegNamedValue>{})) {
        if (km::SameText(value.Name, name)) {
            return std::move(value);
        }
    }
    return std::nullopt;
}

int Query(const TCommand& command, std::ostream& out, std::ostream& err) {
    TRegistryStore store(command.hive, TRegistryStore::TAccess::Read);
    const auto key = store.OpenKey(command.key);
    if (!key) {
        err << kNotFound << "\n";
        return 1;
    }
    if (!command.recursive) {
        if (command.valueName) {
            const auto value = FindValue(store, *key, *command.valueName);
            if (!value) {
                err << kNotFound << "\n";
                return 1;
            }
            out << "\n" << KeyName(command.hive, command.key) << "\n" << ValueLine(*value) << "\n";
            return 0;
        }
        const auto values = store.Values(*key);
        const auto subKeys = store.SubKeys(*key);
        // Failing to list either the values or the subkeys is reported as not found.
        if (!values || !subKeys) {
            err << kNotFound << "\n";
            return 1;
        }
        out << "\n" << KeyName(command.hive, command.key) << "\n";
        for (const auto& value : *values) {
            out << ValueLine(value);
        }
        // A blank line separates the values from the subkey lines only when there are subkeys.
        if (!subKeys->empty()) {
            out << "\n";
        }
        for (const auto& name : *subKeys) {
            out << KeyName(command.hive, command.key) << "\\" << name << "\n";
        }
        return 0;
    }
    // Recursive: every key of the tree with its values, or with /v only the
    // keys that hold that value.
    int matches = 0;
    // Held in a std::function so the lambda can call itself.
    const std::function<void(km::TRegKeyId, const std::string&)> walk =
        [&](km::TRegKeyId id, const std::string& path) {
            const std::string shown = KeyName(command.hive, path);
            if (command.valueName) {
                if (const auto value = FindValue(store, id, *command.valueName)) {
                    ++matches;
                    out << "\n" << shown << "\n" << ValueLine(*value);
                }
            } else {
                out << "\n" << shown << "\n";
                for (const auto& value :
                     store.Values(id).value_or(std::vector<km::TRegNamedValue>{})) {
                    out << ValueLine(value);
                }
            }
            for (const auto& name : store.SubKeys(id).value_or(std::vector<std::string>{})) {
                // Each child's path from the hive root is built from its parent's and opened by
                // that path; a child that fails to open is skipped with its whole subtree.
                const std::string child = path.empty() ? name : path + "\\" + name;
                if (const auto childId = store.OpenKey(child)) {
                    walk(*childId, child);
                }
            }
        };
    // The starting key is searched too and its match counts.
    walk(*key, command.key);
    if (command.valueName) {
        if (matches == 0) {
            err << kNotFound << "\n";
            return 1;
        }
        out << "\nEnd of search: " << matches << " match(es) found.\n";
    }
    return 0;
}

int Add(const TCommand& command, std::ostream& out, std::ostream& err) {
    std::optional<km::TRegValue> value;
    if (command.valueName) {
        // Type and data are checked before the store is opened for writing, so a bad /t or /d
        // leaves the hive untouched; without /t the type is REG_SZ.
        const std::string typeName = command.type.value_or("REG_SZ");
        const auto type = TypeFromName(typeName);
        if (!type) {
            err << "ERROR: Invalid type \"" << typeName
                << "\"; use REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ, REG_DWORD, REG_QWORD, "
                   "REG_BINARY or REG_NONE.\n";
            return 1;
        }
        std::string reason;
        const auto data =
            ParseData(*type, command.data.value_or(""), command.separator.value_or("\\0"), reason);
        if (!data) {
            err << "ERROR: Invalid data for " << TypeName(*type) << ": " << reason << ".\n";
            return 1;
        }
        value = km::TRegValue{*type, *data};
    }
    TRegistryStore store(command.hive, TRegistryStore::TAccess::Write);
    // Without /v or /ve there is no value and the command only creates or opens the key.
    const auto key = store.CreateKey(command.key);
    // A failed key and a failed value write both get the same access message.
    if (!key || (value && !store.WriteValue(*key, *command.valueName, *value))) {
        err << WriteError(command.hive) << "\n";
        return 1;
    }
    out << "The operation completed successfully.\n";
    return 0;
}

int Delete(const TCommand& command, std::ostream& out, std::ostream& err) {
    // Absence is told apart from a hive that may not be written by looking first.
    {
        TRegistryStore reader(command.hive, TRegistryStore::TAccess::Read);
        const auto key = reader.OpenKey(command.key);
        // /v and /ve also need the value to exist; /va and a whole-key delete need only the key.
        if (!key || (command.valueName && !reader.ReadValue(*key, *command.valueName))) {
            err << kNotFound << "\n";
            return 1;
        }
    }
    // The reader's block has already closed it when the store is opened again for writing.
    TRegistryStore store(command.hive, TRegistryStore::TAccess::Write);
    const auto key = store.OpenKey(command.key);
    bool done = key.has_value();
    if (done && command.valueName) {
        done = store.DeleteValue(*key, *command.valueName);
    } else if (done && command.allValues) {
        const auto values = store.Values(*key);
        done = values.has_value();
        for (const auto& value : values.value_or(std::vector<km::TRegNamedValue>{})) {
            // DeleteValue runs for every value even after one fails, and done ends false if any
            // failed; a key without values deletes nothing and succeeds.
            done = store.DeleteValue(*key, value.Name) && done;
        }
    } else if (done) {
        // Per the usage text, this removes the key together with its subkeys.
        done = store.DeleteKey(*key);
    }
    if (!done) {
        err << WriteError(command.hive) << "\n";
        return 1;
    }
    out << "The operation completed successfully.\n";
    return 0;
}

}  // namespace

std::string Usage() {
    return R"usage(Usage:
  qbreg query  KEY [/v NAME | /ve] [/s]
  qbreg add    KEY [/v NAME | /ve] [/t TYPE] [/s SEPARATOR] [/d DATA] [/f]
  qbreg delete KEY [/v NAME | /ve | /va] [/f]

KEY       HKCU\path or HKLM\path (also HKEY_CURRENT_USER\ and
          HKEY_LOCAL_MACHINE\); hive and key names in any letter case.
/v NAME   the value NAME;  /ve  the default value (shown as "(Default)").
/va       delete: every value of the key (the key and its subkeys stay).
          delete without /v, /ve or /va deletes the key with its subkeys.
/s        query: the key and all its subkeys; with /v, search that value.
          add: the separator of REG_MULTI_SZ strings (default \0).
/t TYPE   REG_SZ (default), REG_EXPAND_SZ, REG_MULTI_SZ, REG_DWORD,
          REG_QWORD, REG_BINARY, REG_NONE.
/d DATA   REG_DWORD and REG_QWORD: decimal or 0x hex; REG_MULTI_SZ: strings
          separated by \0, e.g. "a\0b"; REG_BINARY and REG_NONE: hex digits,
          e.g. 0A1B.
/f        accepted for compatibility. qbreg never asks: without /f, add
          overwrites an existing value and delete deletes, as if confirmed
          (installers and test runs have no terminal to answer on).

Hive files: KM_REGISTRY_DIR, else ~/.config/kelmirath/registry (HKCU) and
/var/lib/kelmirath/registry (HKLM). KM_REGISTRY_READONLY=HKLM makes a hive
read-only. Exit code 0 on success, 1 with a message on standard error.
)usage";
}

// Syntax errors print the message and a usage hint and return 1; help returns Usage and 0 without
// opening any store.
int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    std::optional<TCommand> command;
    try {
        command = Parse(args);
    } catch (const TSyntaxError& e) {
        err << e.message << "\nType \"qbreg --help\" for usage.\n";
        return 1;
    }
    if (!command) {
        out << Usage();
        return 0;
    }
    switch (command->operation) {
        case TOperation::Query:
            return Query(*command, out, err);
        case TOperation::Add:
            return Add(*command, out, err);
        case TOperation::Delete:
            return Delete(*command, out, err);
    }
    // Reached only by an operation value outside the three enumerators.
    return 1;
}

}  // namespace qbreg
