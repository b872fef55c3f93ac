/*
 * Sends qbupdate's outcome lines to the systemd journal over its native datagram protocol when
 * standard output is a journal stream, and to standard output otherwise. Emit decides this with
 * OutputIsJournal on each call, splits the text into lines and builds one datagram per line with
 * AddField, carrying the message ID, priority, identifier and the caller's fields. A line whose
 * datagram cannot be sent is printed to standard output instead.
 */
#include "Journal.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

#include "common/base/NumberText.h"
#include "common/files/UniqueFd.h"

namespace qbupdate {

// Each outcome has its own fixed identifier, so the journal can pick out the lines of one outcome;
// a value outside the cases gets "".
const char* OutcomeMessageId(qb::TOutcome outcome) {
    switch (outcome) {
        case qb::TOutcome::Installed:
            return "b805852fe63a43bba2ab014d79ee1a76";
        case qb::TOutcome::Current:
            return "947e790cab494c219feff7c38b8375b7";
        case qb::TOutcome::NotYet:
            return "9c743f987c0d4cb69bd4fb16b88e9613";
        case qb::TOutcome::Deferred:
            return "e70fed11ed6a427f92c446c71cce7a3c";
        case qb::TOutcome::Held:
            return "71596bb5886b45d08e1adb9de5353adb";
        case qb::TOutcome::CheckedOnly:
            return "e1ae61059a3f4bd1895807cf460f24f7";
        case qb::TOutcome::TakenBack:
            return "a943701235e246288584d43d9157f938";
        case qb::TOutcome::RolledBack:
            return "3726d8e5b6464d55881b47f664d81a87";
        case qb::TOutcome::Refused:
            return "2a54f6ce002c4020bc95b186d594cb60";
        case qb::TOutcome::Failed:
            return "a00c3cf024ab4930ab95322f311a7ee8";
        case qb::TOutcome::Stopped:
            return "16e7c6f7f4c245af92be62f9573c7f12";
        case qb::TOutcome::NoDescriptor:
            return "39480101be7d4abd852920a52caf5cea";
        case qb::TOutcome::LeftForWindow:
            return "b66546529a9b4fa18064a4e60fe7ea75";
    }
    return "";
}
namespace {

constexpr const char* kJournalSocket = "/run/systemd/journal/socket";

std::string SocketPath() {
    const char* named = std::getenv("KM_JOURNAL_SOCKET");
    // The override is taken only as an absolute path; anything else, or no variable, falls back to
    // the standard socket.
    return named != nullptr && *named == '/' ? named : kJournalSocket;
}

// One field in the native protocol: KEY=value, or, for a value with a line
// break, KEY, its length (64 bits, little endian) and the bytes.
void AddField(std::string& datagram, const std::string& key, const std::string& value) {
    if (value.find('\n') == std::string::npos) {
        datagram += key + "=" + value + "\n";
        return;
    }
    datagram += key + "\n";
    // The length goes out as 8 bytes, low byte first: a 3-byte value, "x", a line break and "y",
    // is preceded by 03 and seven zero bytes.
    uint64_t size = value.size();
    for (int i = 0; i < 8; ++i) {
        datagram += static_cast<char>(size & 0xff);
        size >>= 8;
    }
    datagram += value + "\n";
}

bool Send(const std::string& datagram) {
    const km::TUniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    const std::string path = SocketPath();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path needs room for its terminating zero byte, which memcpy copies too.
    if (!fd.Valid() || path.size() >= sizeof address.sun_path) {
        return false;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    // Only a send of the whole datagram counts; MSG_NOSIGNAL keeps a closed socket from raising
    // SIGPIPE.
    return ::sendto(fd.Get(), datagram.data(), datagram.size(), MSG_NOSIGNAL,
                    reinterpret_cast<const sockaddr*>(&address),
                    sizeof address) == static_cast<ssize_t>(datagram.size());
}

}  // namespace

bool OutputIsJournal() {
    const char* stream = std::getenv("JOURNAL_STREAM");
    struct stat st {};
    // Standard output is the journal only while it is still the very stream JOURNAL_STREAM names;
    // once redirected, its device or inode differs.
    if (stream == nullptr || ::fstat(STDOUT_FILENO, &st) != 0) {
        return false;
    }
    // "DEVICE:INODE", both in decimal digits, as systemd writes it.
    const std::string_view text(stream);
    const size_t colon = text.find(':');
    if (colon == std::string_view::npos) {
        return false;
    }
    const std::optional<dev_t> device = km::ParseDigits<dev_t>(text.substr(0, colon));
    const std::optional<ino_t> inode = km::ParseDigits<ino_t>(text.substr(colon + 1));
    // A part that does not parse is empty and never equals the file's number.
    return device == st.st_dev && inode == st.st_ino;
}

void Emit(const std::string& text, const char* messageId, int priority,
          const TJournalFields& fields) {
    if (!OutputIsJournal()) {
        std::fputs(text.c_str(), stdout);
        std::fflush(stdout);
        return;
    }
    size_t start = 0;
    // "a\nb\n" gives two messages, "a" and "b": a trailing line break adds no empty one, and text
    // without a break is one whole line.
    while (start < text.size()) {
        const size_t end = text.find('\n', start);
        const std::string line = text.substr(start, end - start);
        start = end == std::string::npos ? text.size() : end + 1;
        std::string datagram;
        AddField(datagram, "MESSAGE", line);
        AddField(datagram, "MESSAGE_ID", messageId);
        AddField(datagram, "PRIORITY", std::to_string(priority));
        AddField(datagram, "SYSLOG_IDENTIFIER", "qbupdate");
        for (const auto& [key, value] : fields) {
            AddField(datagram, key, value);
        }
        if (!Send(datagram)) {
            // Only the line itself is printed here; its fields are lost.
            std::printf("%s\n", line.c_str());
            std::fflush(stdout);
        }
    }
}

}  // namespace qbupdate
