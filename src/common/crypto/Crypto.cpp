/*
 * Wraps OpenSSL's EVP calls for SHA-256, base64 and Ed25519; the OpenSSL objects live in a hidden
 * TState and are freed by the deleter structs. TSha256 keeps one digest context that Reset
 * prepares, Update feeds and FinalHex ends and prepares again, so one object serves many digests
 * in turn. Base64 decoding checks the text's form itself, lets libcrypto decode it, then
 * re-encodes to compare. TEd25519Key is made only through Generate or FromPem.
 */
#include "common/crypto/Crypto.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cerrno>
#include <vector>

#include "common/base/KmException.h"
#include "common/files/FileSystem.h"
#include "common/files/UniqueFd.h"

namespace km {
namespace {

struct TMdCtxDeleter {
    void operator()(EVP_MD_CTX* ctx) const noexcept { EVP_MD_CTX_free(ctx); }
};
struct TKeyDeleter {
    void operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }
};
struct TKeyCtxDeleter {
    void operator()(EVP_PKEY_CTX* ctx) const noexcept { EVP_PKEY_CTX_free(ctx); }
};
struct TBioDeleter {
    void operator()(BIO* bio) const noexcept { BIO_free(bio); }
};
using TMdCtxPtr = std::unique_ptr<EVP_MD_CTX, TMdCtxDeleter>;
using TKeyPtr = std::unique_ptr<EVP_PKEY, TKeyDeleter>;

// Two lower-case hex digits per byte, high nibble first: 0x3f gives "3f".
std::string Hex(const unsigned char* bytes, size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (size_t i = 0; i < size; ++i) {
        hex += digits[bytes[i] >> 4];
        hex += digits[bytes[i] & 0x0f];
    }
    return hex;
}

bool IsBase64Character(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/';
}

}  // namespace

struct TSha256::TState {
    TMdCtxPtr ctx{EVP_MD_CTX_new()};
};

// Reset runs here so that Update can be called at once; it throws if the context could not be
// made.
TSha256::TSha256() : fState(std::make_unique<TState>()) {
    Reset();
}

TSha256::~TSha256() = default;

void TSha256::Reset() {
    if (!fState->ctx || EVP_DigestInit_ex(fState->ctx.get(), EVP_sha256(), nullptr) != 1) {
        throw Exception("SHA-256 is not available");
    }
}

void TSha256::Update(const void* data, size_t size) {
    EVP_DigestUpdate(fState->ctx.get(), data, size);
}

std::string TSha256::FinalHex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_DigestFinal_ex(fState->ctx.get(), digest, &size);
    // Reset after the final step lets the same object start a new digest without a call from
    // outside.
    Reset();
    return Hex(digest, size);
}

std::string Sha256Hex(std::string_view bytes) {
    TSha256 sha;
    sha.Update(bytes.data(), bytes.size());
    return sha.FinalHex();
}

std::optional<std::string> Sha256OfFile(int fd) {
    TSha256 sha;
    std::vector<char> buffer(1 << 20);
    // Each read names its offset, advanced by what was read; an EINTR failure retries at the same
    // offset, and zero bytes marks the end.
    for (off_t at = 0;;) {
        const ssize_t n = Fs().Pread(fd, buffer.data(), buffer.size(), at);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return std::nullopt;
        }
        if (n == 0) {
            return sha.FinalHex();
        }
        sha.Update(buffer.data(), static_cast<size_t>(n));
        at += n;
    }
}

std::optional<std::string> Sha256OfFile(const std::string& path) {
    const TUniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    return fd.Valid() ? Sha256OfFile(fd.Get()) : std::nullopt;
}

std::optional<std::string> DecodeBase64Strict(std::string_view text) {
    if (!text.empty() && text.back() == '\n') {
        text.remove_suffix(1);
    }
    // A trailing line break was removed first, just one; what remains must be whole groups of four
    // characters.
    if (text.empty() || text.size() % 4 != 0) {
        return std::nullopt;
    }
    size_t padding = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '=') {
            // Only at the end, at most two.
            if (i < text.size() - 2) {
                return std::nullopt;
            }
            ++padding;
        } else if (!IsBase64Character(c) || padding > 0) {
            return std::nullopt;
        }
    }
    // EVP_DecodeBlock writes three bytes for every four characters, padding included as zero
    // bytes, which the resize below drops: "TWE=" gives three bytes, then two.
    std::string bytes(text.size() / 4 * 3, '\0');
    const int decoded = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                                        reinterpret_cast<const unsigned char*>(text.data()),
                                        static_cast<int>(text.size()));
    if (decoded < 0 || static_cast<size_t>(decoded) != bytes.size()) {
        return std::nullopt;
    }
    bytes.resize(bytes.size() - padding);
    // The unused bits of the last character must be zero: one text, one value.
    if (EncodeBase64(bytes) != text) {
        return std::nullopt;
    }
    return bytes;
}

std::string EncodeBase64(std::string_view bytes) {
    // Four characters per started group of three bytes, plus one for the NUL that EVP_EncodeBlock
    // writes and the resize cuts off: two bytes give 4 + 1.
    std::string text((bytes.size() + 2) / 3 * 4 + 1, '\0');
    const int size = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                     reinterpret_cast<const unsigned char*>(bytes.data()),
                                     static_cast<int>(bytes.size()));
    text.resize(static_cast<size_t>(size));
    return text;
}

bool VerifyEd25519(std::string_view publicKey, std::string_view message,
                   std::string_view signature) {
    if (publicKey.size() != kEd25519PublicKeySize || signature.size() != kEd25519SignatureSize) {
        return false;
    }
    const TKeyPtr key(EVP_PKEY_new_raw_public_key(
        EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(publicKey.data()),
        publicKey.size()));
    const TMdCtxPtr ctx(EVP_MD_CTX_new());
    // Ed25519 takes no separate digest, hence the null digest type and the one-shot
    // EVP_DigestVerify; any failed step, a null key or context included, gives false.
    return key && ctx &&
           EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
           EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                            signature.size(),
                            reinterpret_cast<const unsigned char*>(message.data()),
                            message.size()) == 1;
}

struct TEd25519Key::TState {
    TKeyPtr key;
};

// The destructor and moves are defaulted here, where TState is complete, as unique_ptr needs.
TEd25519Key::TEd25519Key(std::unique_ptr<TState> state) : fState(std::move(state)) {}
TEd25519Key::~TEd25519Key() = default;
TEd25519Key::TEd25519Key(TEd25519Key&&) noexcept = default;
TEd25519Key& TEd25519Key::operator=(TEd25519Key&&) noexcept = default;

TEd25519Key TEd25519Key::Generate() {
    const std::unique_ptr<EVP_PKEY_CTX, TKeyCtxDeleter> ctx(
        EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr));
    EVP_PKEY* made = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &made) != 1) {
        throw Exception("Cannot make an Ed25519 key");
    }
    auto state = std::make_unique<TState>();
    state->key.reset(made);
    return TEd25519Key(std::move(state));
}

TEd25519Key TEd25519Key::FromPem(const std::string& pem) {
    const std::unique_ptr<BIO, TBioDeleter> bio(
        BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    // Another kind of private key, such as RSA, parses but is refused by the id check.
    TKeyPtr key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!key || EVP_PKEY_id(key.get()) != EVP_PKEY_ED25519) {
        throw Exception("Not an Ed25519 private key in PEM form");
    }
    auto state = std::make_unique<TState>();
    state->key = std::move(key);
    return TEd25519Key(std::move(state));
}

std::string TEd25519Key::Pem() const {
    const std::unique_ptr<BIO, TBioDeleter> bio(BIO_new(BIO_s_mem()));
    // Null cipher and password: the PKCS#8 text is written unencrypted.
    if (!bio || PEM_write_bio_PKCS8PrivateKey(bio.get(), fState->key.get(), nullptr, nullptr, 0,
                                              nullptr, nullptr) != 1) {
        throw Exception("Cannot write the key");
    }
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    // data points into the BIO's memory, so it is copied before the BIO is freed.
    return std::string(data, static_cast<size_t>(size));
}

std::string TEd25519Key::PublicKey() const {
    std::string key(kEd25519PublicKeySize, '\0');
    size_t size = key.size();
    // size goes in as the room in key and comes back as the length written, which must be exactly
    // 32.
    if (EVP_PKEY_get_raw_public_key(fState->key.get(), reinterpret_cast<unsigned char*>(key.data()),
                                    &size) != 1 ||
        size != kEd25519PublicKeySize) {
        throw Exception("Cannot read the public key");
    }
    return key;
}

std::string TEd25519Key::Sign(std::string_view message) const {
    const TMdCtxPtr ctx(EVP_MD_CTX_new());
    std::string signature(kEd25519SignatureSize, '\0');
    size_t size = signature.size();
    // As in VerifyEd25519, signing is one-shot with no digest type; size is the room in signature.
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, fState->key.get()) != 1 ||
        EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &size,
                       reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()) != 1) {
        throw Exception("Cannot sign");
    }
    return signature;
}

}  // namespace km
