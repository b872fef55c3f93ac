/*
 * Turns a TDescriptorModel into descriptor XML and reads descriptor bytes back into a model.
 * TXmlOut wraps a libxml2 text writer that writes into an in-memory buffer. Once any writer call
 * fails, it skips every later call, so only Finish reports the failure, by throwing EPublishError.
 * DescriptorXml writes the root values first. It then writes each entry's fields in table order,
 * followed by its mirrors, deltas, marks and rollout, and ends with the check. ReadDescriptorModel
 * keeps only the update types that have a date or URL, and it turns parser exceptions into
 * EPublishError.
 */
#include "DescriptorModel.h"

#include <libxml/xmlwriter.h>

#include <memory>

#include "PublishError.h"
#include "quorbel/descriptor/ConfigInfoXml.h"
#include "quorbel/descriptor/DescriptorSchema.h"
#include "quorbel/descriptor/XmlParserGuard.h"
#include "quorbel/model/UpdateTypes.h"

namespace qbpublish {
namespace {

// Deleters that let unique_ptr free the writer and buffer with libxml2's own functions.
struct TWriterFree {
    void operator()(xmlTextWriter* writer) const { xmlFreeTextWriter(writer); }
};
struct TBufferFree {
    void operator()(xmlBuffer* buffer) const { xmlBufferFree(buffer); }
};

// fOk is sticky: after the first failed call, the && short-circuits every later writer call, which
// matters because fWriter may be null.
class TXmlOut {
  public:
    // fBuffer is declared before fWriter, so it is built first and destroyed last, outliving the
    // writer that writes into it.
    TXmlOut() : fBuffer(xmlBufferCreate()), fWriter(xmlNewTextWriterMemory(fBuffer.get(), 0)) {
        // Stays false when the buffer or writer could not be made; otherwise indentation is on and
        // a version 1.0, UTF-8 declaration is written.
        fOk = fWriter && xmlTextWriterSetIndent(fWriter.get(), 1) >= 0 &&
              xmlTextWriterStartDocument(fWriter.get(), "1.0", "UTF-8", nullptr) >= 0;
    }
    void Start(const char* name) {
        fOk = fOk && xmlTextWriterStartElement(fWriter.get(), X(name)) >= 0;
    }
    void End() { fOk = fOk && xmlTextWriterEndElement(fWriter.get()) >= 0; }
    void Element(const char* name, const std::string& value) {
        fOk = fOk && xmlTextWriterWriteElement(fWriter.get(), X(name), X(value.c_str())) >= 0;
    }
    std::string Finish() {
        fOk = fOk && xmlTextWriterEndDocument(fWriter.get()) >= 0;
        // The writer is released here while the buffer is kept, so the content is read only after
        // writing has ended.
        fWriter.reset();
        if (!fOk) {
            throw EPublishError("Cannot write the descriptor");
        }
        // Copies the buffer using its explicit length rather than relying on a terminator.
        return {reinterpret_cast<const char*>(xmlBufferContent(fBuffer.get())),
                static_cast<size_t>(xmlBufferLength(fBuffer.get()))};
    }

  private:
    static const xmlChar* X(const char* text) { return reinterpret_cast<const xmlChar*>(text); }

    std::unique_ptr<xmlBuffer, TBufferFree> fBuffer;
    std::unique_ptr<xmlTextWriter, TWriterFree> fWriter;
    bool fOk = false;
};

}  // namespace

// Linear search that returns the first entry whose type matches.
const TPackageEntry* TDescriptorModel::Find(const std::string& type) const {
    for (const TPackageEntry& entry : Entries) {
        if (entry.Type == type) {
            return &entry;
        }
    }
    return nullptr;
}

// Root values that are empty strings are left out rather than written as empty elements.
std::string DescriptorXml(const TDescriptorModel& model) {
    TXmlOut out;
    out.Start(qb::kDescriptorElement);
    if (!model.Published.empty()) {
        out.Element(qb::kPublishedElement, model.Published);
    }
    if (!model.Supersedes.empty()) {
        out.Element(qb::kSupersedesElement, model.Supersedes);
    }
    if (!model.Expires.empty()) {
        out.Element(qb::kExpiresElement, model.Expires);
    }
    for (const TPackageEntry& entry : model.Entries) {
        // The elements older programs read come first, as they always did.
        out.Start(entry.Type.c_str());
        for (const qb::TEntryValue& value : qb::kEntryValues) {
            // Each field is reached through the pointer to member in the table, so adding a value
            // to qb::kEntryValues adds it here.
            out.Element(value.Element, entry.*value.Field);
        }
        for (const std::string& mirror : entry.Mirrors) {
            out.Element(qb::kMirrorElement, mirror);
        }
        for (const TDeltaEntry& delta : entry.Deltas) {
            // The same values go under a different element name for a delta that may hold diff
            // patches.
            out.Start(delta.Diff ? qb::kDiffDeltaElement : qb::kDeltaElement);
            for (const qb::TDeltaValue& value : qb::kDeltaValues) {
                out.Element(value.Element, delta.*value.Field);
            }
            out.End();
        }
        // A mark is written as an empty element only when its flag is set, and is left out
        // otherwise.
        for (const qb::TEntryMark& mark : qb::kEntryMarks) {
            if (entry.*mark.Field) {
                out.Start(mark.Element);
                out.End();
            }
        }
        if (entry.Rollout.Present) {
            out.Start(qb::kRolloutElement);
            // A halted rollout carries only the halted element; start and waves are written only
            // for a running one.
            if (entry.Rollout.Halted) {
                out.Start(qb::kHaltedElement);
                out.End();
            } else {
                out.Element(qb::kStartElement, entry.Rollout.Start);
                out.Element(qb::kWavesElement, qb::WavesText(entry.Rollout.Waves));
            }
            out.End();
        }
        out.End();
    }
    // The check is written only when Present() holds; its timeout is written as decimal seconds.
    if (model.Check.Present()) {
        out.Start(qb::kCheckElement);
        out.Element(qb::kProgramElement, model.Check.Program);
        out.Element(qb::kParamsElement, model.Check.Params);
        out.Element(qb::kTimeoutElement, std::to_string(model.Check.TimeoutSeconds));
        out.End();
    }
    out.End();
    return out.Finish();
}

TDescriptorModel ReadDescriptorModel(const std::string& bytes) {
    // The guard lives for the whole function, catch block included.
    const qb::TXmlParserGuard parserGuard;
    try {
        const std::unique_ptr<qb::TConfigInfoXml> xml = qb::TConfigInfoXml::LoadFromBytes(bytes);
        TDescriptorModel model;
        model.Published = xml->ReadPublished();
        model.Supersedes = xml->ReadRootValue(qb::kSupersedesElement);
        model.Expires = xml->ReadRootValue(qb::kExpiresElement);
        model.Check = xml->ReadCheck();
        for (const qb::TUpdateType& type : qb::kUpdateTypes) {
            const qb::TConfigInfoXmlData data = xml->ReadEntry(type.Name);
            // A type is skipped only when both date and URL are empty, so an entry with just a
            // date is kept.
            if (data.Date.empty() && data.Url.empty()) {
                continue;
            }
            // Aggregate initialization: the base part comes from data, then Type.
            model.Entries.push_back({data, type.Name});
        }
        return model;
    } catch (const km::Exception& e) {
        throw EPublishError(std::string("Not a descriptor: ") + e.what());
    }
}

}  // namespace qbpublish
