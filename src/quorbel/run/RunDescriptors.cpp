/*
 * Builds the descriptors one run reads. The machine's source is fetched first, so it always sits
 * at index 0 of fFetched. Each practice type whose practice record names a different channel then
 * gets its own fetch, and fetches are shared by source. fOf maps each type name to an index in
 * fFetched, and For falls back to index 0 for a name it does not hold.
 */
#include "quorbel/run/RunDescriptors.h"

#include "quorbel/model/UpdateTypes.h"
#include "quorbel/run/PracticeRecord.h"

namespace qb {

TRunDescriptors::TRunDescriptors(const TRunContext& context, bool online, bool record) {
    const TDescriptorSource machine = MachineDescriptorSource(context);
    Fetch(context, machine, online, record);
    for (const TUpdateType& type : kUpdateTypes) {
        // When installing from a media folder, every type reads the machine's descriptor, and so
        // does any type that is not the practice's.
        if (!IsPracticeType(type.Name) || !context.Request.MediaDir.empty()) {
            fOf.emplace(type.Name, 0);
            continue;
        }
        const std::optional<TPracticeRecord> practice =
            LoadPracticeRecord(context.Folders.Config(), context.Project, type.Name);
        // With no practice record the channel is empty, so the type shares index 0 only if the
        // machine's channel is empty too.
        const TDescriptorSource source{practice ? practice->Controls.Channel : std::string(), true};
        fOf.emplace(type.Name,
                    source.Channel == machine.Channel ? 0 : Fetch(context, source, online, record));
    }
}

const TDescriptor& TRunDescriptors::For(const std::string& type) const {
    const auto found = fOf.find(type);
    return fFetched[found == fOf.end() ? 0 : found->second].second;
}

size_t TRunDescriptors::Fetch(const TRunContext& context, const TDescriptorSource& source,
                              bool online, bool record) {
    // The linear search means two types on the same source share one download.
    for (size_t i = 0; i < fFetched.size(); ++i) {
        if (fFetched[i].first == source) {
            return i;
        }
    }
    fFetched.emplace_back(source, online ? DownloadConfigInfoXml(context, source, record)
                                         : TDescriptor(TFailure{TTypeResult::NoDescriptor, {}}));
    return fFetched.size() - 1;
}

}  // namespace qb
