/*
 * Makes, reads and describes the Ed25519 keys the publisher signs with. GenerateSigningKey writes
 * a new key into its parent folder as a staged file, ReadSigningKey loads and parses one PEM file,
 * and ReadSigningKeys spreads several files over the publish options. Each of the first two
 * returns the base64 public key line PublicKeyLine makes.
 */
#include "SigningKey.h"

#include "Publisher.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "PublishError.h"
#include "common/crypto/Crypto.h"
#include "common/files/Dir.h"
#include "common/files/DirTree.h"
#include "common/files/FileOps.h"
#include "common/files/StagedFile.h"

namespace qbpublish {

std::string PublicKeyLine(const std::string& rawPublicKey) {
    return km::EncodeBase64(rawPublicKey);
}

std::string GenerateSigningKey(const std::string& keyFile) {
    const km::TEd25519Key key = km::TEd25519Key::Generate();
    const std::string pem = key.Pem();
    // Never half a key, and never over one: a key file exists whole or not.
    const km::TPathSplit path = km::SplitPath(keyFile);
    const km::TDir folder = km::TDir::Open(path.Parent);
    // A folder that cannot be opened reports the errno its Open left; either failure becomes one
    // EPublishError with the system's text.
    const int err =
        folder.Valid() ? km::WriteStagedFile(folder.Fd(), path.Name, pem, 0600, false) : errno;
    if (err != 0) {
        throw EPublishError("Cannot create " + keyFile +
                            " (it must not exist yet): " + std::strerror(err));
    }
    return PublicKeyLine(key.PublicKey());
}

void ReadSigningKeys(const std::vector<std::string>& keyFiles, TPublishOptions& options) {
    // Cleared first so keys from an earlier call never linger; with no key files SignKeyPem keeps
    // whatever it held.
    options.MoreSignKeyPems.clear();
    for (size_t i = 0; i < keyFiles.size(); ++i) {
        std::string pem;
        ReadSigningKey(keyFiles[i], pem);
        if (i == 0) {
            options.SignKeyPem = pem;
        } else {
            options.MoreSignKeyPems.push_back(pem);
        }
    }
}

std::string ReadSigningKey(const std::string& keyFile, std::string& pem) {
    const std::optional<std::string> text = km::ReadWholeFile(keyFile);
    if (!text) {
        throw EPublishError("Cannot read the key " + keyFile);
    }
    try {
        const km::TEd25519Key key = km::TEd25519Key::FromPem(*text);
        // pem is set only after the text parses, so a file that fails leaves the caller's pem as
        // it was.
        pem = *text;
        return PublicKeyLine(key.PublicKey());
    } catch (const km::Exception& e) {
        // The library's error is rethrown as EPublishError with the file name in front, so callers
        // catch one kind.
        throw EPublishError(keyFile + ": " + e.what());
    }
}

}  // namespace qbpublish
