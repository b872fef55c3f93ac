// The vendor's key list as a server or planted media may bring it: the
// input is keys.json, keys.1.json and keys.2.json, each followed by its
// signature lines (FuzzInput.h), walked from a build that pins the fuzz
// root keys (FuzzKeys.h). Whatever the bytes, a list reads back as it is
// written, a list is only taken when a threshold of the roots before it and
// of its own signed it, and the walk ends at a list it took, with its text.

#include "quorbel/integrity/DescriptorSignature.h"
#include "quorbel/integrity/KeyList.h"
#include "support/FuzzCheck.h"
#include "support/FuzzInput.h"
#include "support/FuzzKeys.h"
#include "support/TimeCheck.h"

namespace {

constexpr size_t kFiles = 3;

void CheckList(const qb::TKeyList& list) {
    kmfuzz::FuzzCheck(
        list.Threshold >= 1 && list.Threshold <= static_cast<int>(list.Online.size()) &&
            list.RootThreshold >= 1 && list.RootThreshold <= static_cast<int>(list.Root.size()),
        "a key list with a threshold beyond its keys");
    kmfuzz::CheckTimeText(list.Expires);
    const std::string text = qb::KeyListText(list);
    const std::optional<qb::TKeyList> again = qb::ParseKeyList(text);
    kmfuzz::FuzzCheck(again && qb::KeyListText(*again) == text,
                      "a key list that does not read back as written");
}

bool SignedByThreshold(const qb::TKeyListFile& file, const std::vector<std::string>& keys,
                       int threshold) {
    return file.Signature && qb::CountSigningKeys(file.Text, *file.Signature, keys) >= threshold;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<std::string> parts = kmfuzz::SplitParts(data, size, 2 * kFiles);
    std::vector<qb::TKeyListFile> files(kFiles);
    for (size_t i = 0; i < kFiles; ++i) {
        files[i].Text = parts[2 * i];
        files[i].Signature = parts[2 * i + 1];
        if (const std::optional<qb::TKeyList> list = qb::ParseKeyList(files[i].Text)) {
            CheckList(*list);
        }
    }
    const qb::TKeyList pinned = qb::PinnedRootList(kmfuzz::FuzzRootPublicKeys(), 1);

    qb::TKeyList first;
    if (qb::CheckKeyListStep(pinned, 1, files[1], first) == qb::TKeyListVerdict::Accepted) {
        kmfuzz::FuzzCheck(first.Version == 1, "a step taken to another version");
        kmfuzz::FuzzCheck(SignedByThreshold(files[1], pinned.Root, pinned.RootThreshold) &&
                              SignedByThreshold(files[1], first.Root, first.RootThreshold),
                          "a key list taken without its roots' signatures");
    }

    const qb::TKeyListWalk walk = qb::WalkKeyLists(pinned, "", [&](int64_t version) {
        if (version < 0 || version >= static_cast<int64_t>(kFiles)) {
            return qb::TKeyListFile{qb::TKeyListVerdict::Missing, {}, std::nullopt};
        }
        return files[static_cast<size_t>(version)];
    });
    if (walk.Trusted.Version > 0) {
        const std::optional<qb::TKeyList> taken = qb::ParseKeyList(walk.TrustedText);
        kmfuzz::FuzzCheck(taken && qb::KeyListText(*taken) == qb::KeyListText(walk.Trusted),
                          "a walk that ends at a list other than its text");
        kmfuzz::FuzzCheck(walk.Trusted.Version <= static_cast<int64_t>(kFiles),
                          "a walk beyond the lists the server has");
    }
    return 0;
}
