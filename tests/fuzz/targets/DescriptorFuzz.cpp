// The update descriptor as a server or planted media may bring it, whole
// (configinfo.xml), read as a run reads it: every type's entry with its
// waves and URLs, the product's check, the times. Whatever the bytes, only
// the refusals the readers name come out (no other exception), a wave state
// stays within its release, a check never lies outside the installation
// folder nor has a control byte in its name, and a text taken as a time
// reads back as that time.

#include <algorithm>

#include "common/base/KmException.h"
#include "common/base/TextUtil.h"
#include "common/files/SafeName.h"
#include "quorbel/descriptor/ConfigInfoXml.h"
#include "quorbel/descriptor/Rollout.h"
#include "quorbel/descriptor/XmlParserGuard.h"
#include "quorbel/integrity/DescriptorSignature.h"
#include "quorbel/model/UpdateTypes.h"
#include "support/FuzzCheck.h"
#include "support/TimeCheck.h"

namespace {

constexpr const char* kServerPath = "http://127.0.0.1/kelmirath/";
// Times the waves and expiries are looked at: the epoch, now-ish, the end
// of what a 64-bit nanosecond clock holds.
constexpr const char* kNows[] = {"1970-01-01T00:00:00Z", "2026-12-10T12:00:00Z",
                                 "2262-04-11T23:47:16Z"};

// A value, or "" where the reader refuses it as it documents.
template <typename Read>
std::string Lenient(Read read) {
    try {
        return read();
    } catch (const qb::EDescriptorElement&) {
        return {};
    }
}

void CheckRollout(const qb::TRollout& rollout, const std::string& date) {
    if (!rollout.Present) {
        return;
    }
    kmfuzz::CheckTimeText(rollout.Start);
    if (!rollout.Halted) {
        const std::optional<std::vector<qb::TWave>> again =
            qb::ParseWaves(qb::WavesText(rollout.Waves));
        kmfuzz::FuzzCheck(again && again->size() == rollout.Waves.size(),
                          "waves that do not read back as written");
    }
    for (const char* now : kNows) {
        for (const int place :
             {0, qb::PracticePlace("0123456789abcdef0123456789abcdef", "dev", date), 99}) {
            const qb::TWaveState state = qb::WaveStateAt(rollout, place, now);
            kmfuzz::FuzzCheck(state.Percent >= 0 && state.Percent <= 100,
                              "a wave state beyond 0 to 100 percent");
            kmfuzz::FuzzCheck(!state.Due || (!rollout.Halted && state.DueAt <= now),
                              "a release due that is halted or not yet due");
        }
    }
}

void CheckEntry(const qb::TConfigInfoXml& xml, const char* type) {
    qb::TConfigInfoXmlData entry;
    try {
        entry = xml.ReadEntry(type);
    } catch (const qb::EDescriptorElement&) {
        return;
    }
    kmfuzz::FuzzCheck(entry.Mirrors.size() <= qb::kMaxMirrors, "more mirrors than are read");
    qb::ResolveConfigUrl(entry.Url, kServerPath);
    for (const std::string& mirror : entry.Mirrors) {
        qb::ResolveConfigUrl(mirror, kServerPath);
    }
    for (const qb::TDeltaData& delta : entry.Deltas) {
        qb::ResolveConfigUrl(delta.Url, kServerPath);
    }
    CheckRollout(entry.Rollout, entry.Date);
}

void CheckCheck(const qb::TCheckSpec& check) {
    if (!check.Present()) {
        return;
    }
    const std::string& program = check.Program;
    const std::string padded = "/" + program + "/";
    kmfuzz::FuzzCheck(program.front() != '/' && padded.find("/../") == std::string::npos,
                      "a check outside the installation folder: " + program);
    kmfuzz::FuzzCheck(!km::HasControlByte(program),
                      "a check whose name holds a control byte: " + km::PrintableText(program));
    kmfuzz::FuzzCheck(check.TimeoutSeconds >= 1 && check.TimeoutSeconds <= qb::kMaxCheckSeconds,
                      "a check's time limit out of bounds");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const qb::TXmlParserGuard parserGuard;
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    std::unique_ptr<qb::TConfigInfoXml> xml;
    try {
        xml = qb::TConfigInfoXml::LoadFromBytes(bytes);
    } catch (const km::Exception&) {
        return 0;
    }
    for (const qb::TUpdateType& type : qb::kUpdateTypes) {
        CheckEntry(*xml, type.Name);
    }
    CheckCheck(xml->ReadCheck());
    const std::string published = Lenient([&] { return xml->ReadPublished(); });
    const std::string supersedes = Lenient([&] { return xml->ReadRootValue("supersedes"); });
    const std::string expires = Lenient([&] { return xml->ReadRootValue("expires"); });
    kmfuzz::CheckTimeText(published);
    kmfuzz::CheckTimeText(supersedes);
    kmfuzz::CheckTimeText(expires);
    for (const char* now : kNows) {
        qb::HasExpired(expires, now);
        qb::HasExpired(expires, now, std::chrono::hours(24 * 365));
    }
    return 0;
}
