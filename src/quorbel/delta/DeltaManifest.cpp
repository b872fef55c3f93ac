/*
 * Turns a TDeltaManifest into its line-based text and back. The writer puts out the header lines,
 * then one tab-separated line per item, then the removed paths. The parser checks the header first
 * and then each line on its own, refusing the whole text at the first bad line with a
 * DeltaUnusable failure that names that line. File times go through the local-time stamp helpers
 * in both directions, so a written time reads back on the same machine. The "qbdelta 2" header is
 * written only when a Diff item is present, and the parser accepts "diff" only under that header.
 */
#include "quorbel/delta/DeltaManifest.h"

#include <algorithm>

#include <charconv>
#include <cstdio>
#include <ctime>
#include <optional>
#include <sstream>

#include "common/base/NumberText.h"
#include "common/files/SafeName.h"
#include "quorbel/integrity/PackageDigest.h"

namespace qb {
namespace {

// Splits at every tab and keeps empty fields, so the result is never empty and fields[0] and
// fields.back() always exist: "d\tpatch/x" gives {"d", "patch/x"}, "a\t\tb" gives {"a", "", "b"},
// and "x" gives {"x"}.
std::vector<std::string> Fields(const std::string& line) {
    std::vector<std::string> fields;
    size_t start = 0;
    for (;;) {
        const size_t tab = line.find('\t', start);
        // For the last field the length is npos, which takes the rest of the line.
        fields.push_back(line.substr(start, tab == std::string::npos ? tab : tab - start));
        if (tab == std::string::npos) {
            return fields;
        }
        start = tab + 1;
    }
}

// A path or an entry name as the manifest may give it: the rebuild and the
// delta's own files are reached by it, so it is never empty and never holds
// a NUL or another control byte.
bool IsName(const std::string& text) {
    return !text.empty() && !km::HasControlByte(text);
}

// Folder items are written as "d" lines without a kind field, so the writer never uses the empty
// name returned for Folder.
const char* KindName(TDeltaItem::TKind kind) {
    switch (kind) {
        case TDeltaItem::TKind::Same:
            return "same";
        case TDeltaItem::TKind::Patch:
            return "patch";
        case TDeltaItem::TKind::Diff:
            return "diff";
        case TDeltaItem::TKind::Add:
            return "add";
        case TDeltaItem::TKind::Folder:
            break;
    }
    return "";
}

// A file's time as the ZIP format keeps it: local date and time
// ("YYYYMMDDhhmmss"), which unpacking turns into a time with the unpacking
// machine's zone. Written so, the rebuilt file gets the time the full
// package's would get on the same machine, whatever the publisher's zone.
// The year always has four digits, as FromLocalStamp reads it ("%Y" writes
// the year 26 as "26").
std::string LocalStamp(int64_t seconds) {
    const time_t time = static_cast<time_t>(seconds);
    std::tm local{};
    localtime_r(&time, &local);
    char text[80];
    std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02d", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    return text;
}

// Gives false and leaves seconds unchanged unless the text is exactly 14 digits and strptime uses
// every one of them; the digit check refuses any other byte before strptime sees the text.
bool FromLocalStamp(const std::string& text, int64_t& seconds) {
    std::tm local{};
    if (text.size() != 14 || text.find_first_not_of("0123456789") != std::string::npos ||
        ::strptime(text.c_str(), "%Y%m%d%H%M%S", &local) != text.c_str() + text.size()) {
        return false;
    }
    // With -1, mktime itself decides whether daylight saving applied at that local time.
    local.tm_isdst = -1;  // as unpacking reads a ZIP entry's time
    seconds = static_cast<int64_t>(std::mktime(&local));
    return true;
}

}  // namespace

// Folders become "d" lines and files become "f" lines with nine fields, in the order of Items. An
// empty base digest or entry is written as "-", and removed paths follow as "r" lines. A mode of
// 0644 is written as "644".
std::string WriteDeltaManifest(const TDeltaManifest& manifest) {
    std::ostringstream out;
    // Version 2 only where it is needed: programs of version 1 never get it.
    const bool diff =
        std::any_of(manifest.Items.begin(), manifest.Items.end(),
                    [](const TDeltaItem& item) { return item.Kind == TDeltaItem::TKind::Diff; });
    out << (diff ? "qbdelta 2" : "qbdelta 1") << "\ntype " << manifest.Type << "\nbase "
        << manifest.Base << "\n";
    for (const TDeltaItem& item : manifest.Items) {
        if (item.Kind == TDeltaItem::TKind::Folder) {
            out << "d\t" << item.Path << "\n";
            continue;
        }
        // std::dec is restored right after the mode so that the size prints in decimal.
        out << "f\t" << std::oct << item.Mode << std::dec << "\t" << LocalStamp(item.MTime) << "\t"
            << item.Size << "\t" << item.Sha256 << "\t" << KindName(item.Kind) << "\t"
            << (item.BaseSha256.empty() ? "-" : item.BaseSha256) << "\t"
            << (item.Entry.empty() ? "-" : item.Entry) << "\t" << item.Path << "\n";
    }
    for (const std::string& path : manifest.Removed) {
        out << "r\t" << path << "\n";
    }
    return out.str();
}

TFailure DeltaUnusable(const std::string& why) {
    return {TTypeResult::Damaged, {TProblemId::DeltaUnusable, {why}}};
}

// The first three lines must be the version, "type " and "base " in that order. Every later line
// is one entry, kept in the order read. A text holding only those three lines parses to an empty
// manifest.
TResult<TDeltaManifest> ParseDeltaManifest(const std::string& text) {
    TDeltaManifest manifest;
    std::istringstream in(text);
    std::string line;
    int number = 0;
    bool version2 = false;
    const auto fail = [&](const std::string& why) {
        return DeltaUnusable("manifest line " + std::to_string(number) + ": " + why);
    };
    while (std::getline(in, line)) {
        ++number;
        if (number == 1) {
            if (line != "qbdelta 1" && line != "qbdelta 2") {
                return fail("not a delta manifest of this version");
            }
            version2 = line == "qbdelta 2";
            continue;
        }
        if (number == 2 || number == 3) {
            const std::string key = number == 2 ? "type " : "base ";
            if (!line.starts_with(key)) {
                return fail("\"" + key + "\" expected");
            }
            (number == 2 ? manifest.Type : manifest.Base) = line.substr(key.size());
            continue;
        }
        const std::vector<std::string> fields = Fields(line);
        // For d, r and f lines alike, the path is the last field. A line ending in a tab, or an
        // empty line, has an empty last field and is refused here.
        if (!IsName(fields.back())) {
            return fail("not an entry");
        }
        if (fields[0] == "d" && fields.size() == 2) {
            TDeltaItem item;
            item.Path = fields[1];
            manifest.Items.push_back(item);
        } else if (fields[0] == "r" && fields.size() == 2) {
            manifest.Removed.push_back(fields[1]);
        } else if (fields[0] == "f" && fields.size() == 9) {
            TDeltaItem item;
            // The mode is read in base 8, so "755" gives 0755; values from 0 to 07777 pass.
            const std::optional<int64_t> mode = km::ParseNumber<int64_t>(fields[1], 8);
            const std::optional<int64_t> size = km::ParseNumber<int64_t>(fields[3]);
            if (!mode || *mode < 0 || *mode > 07777 || !FromLocalStamp(fields[2], item.MTime) ||
                !size || *size < 0 || !IsSha256Hex(fields[4])) {
                return fail("a file's mode, time, size or digest is not valid");
            }
            item.Mode = static_cast<unsigned>(*mode);
            item.Size = *size;
            item.Sha256 = fields[4];
            item.Path = fields[8];
            // A "same" file takes nothing from fields 6 and 7, whatever they hold.
            if (fields[5] == "same") {
                item.Kind = TDeltaItem::TKind::Same;
            } else if (fields[7] != "-" && !IsName(fields[7])) {
                return fail("not an entry");
            } else if ((fields[5] == "patch" || (version2 && fields[5] == "diff")) &&
                       IsSha256Hex(fields[6]) && fields[7] != "-") {
                item.Kind =
                    fields[5] == "patch" ? TDeltaItem::TKind::Patch : TDeltaItem::TKind::Diff;
                item.BaseSha256 = fields[6];
                item.Entry = fields[7];
            } else if (fields[5] == "add" && fields[7] != "-") {
                item.Kind = TDeltaItem::TKind::Add;
                item.Entry = fields[7];
            } else {
                return fail("unknown way to make a file: " + fields[5]);
            }
            manifest.Items.push_back(item);
        } else {
            return fail("not an entry");
        }
    }
    // An empty text leaves number at 0, and a text cut off inside the header leaves it at 1 or 2.
    if (number < 3) {
        return DeltaUnusable("the manifest is incomplete");
    }
    return manifest;
}

}  // namespace qb
