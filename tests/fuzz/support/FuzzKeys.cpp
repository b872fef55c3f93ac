#include "support/FuzzKeys.h"

#include <array>

namespace kmfuzz {
namespace {

constexpr std::array<const char*, kFuzzKeyCount> kRootPems = {
    "-----BEGIN PRIVATE KEY-----\n"
    "MC4CAQAwBQYDK2VwBCIEIIiVgdALLeIvs4KVO0rhpTQ/QyamM9T51pSQ/2rRwm/9\n"
    "-----END PRIVATE KEY-----\n",
    "-----BEGIN PRIVATE KEY-----\n"
    "MC4CAQAwBQYDK2VwBCIEIOgvGTx3TUa91+65vKVmLnWT+XSwC72qjjse8Ui0i/jk\n"
    "-----END PRIVATE KEY-----\n"};

constexpr std::array<const char*, kFuzzKeyCount> kOnlinePems = {
    "-----BEGIN PRIVATE KEY-----\n"
    "MC4CAQAwBQYDK2VwBCIEIP+Dx8XVqhnS0EnFigu7d0NrC/fmcfVvu00Eovs8ftAQ\n"
    "-----END PRIVATE KEY-----\n",
    "-----BEGIN PRIVATE KEY-----\n"
    "MC4CAQAwBQYDK2VwBCIEIMbyk53XV/iQYddeGSft6u0InLiOkFBiCcb/SMAqCITY\n"
    "-----END PRIVATE KEY-----\n"};

std::vector<km::TEd25519Key> Keys(const std::array<const char*, kFuzzKeyCount>& pems) {
    std::vector<km::TEd25519Key> keys;
    for (const char* pem : pems) {
        keys.push_back(km::TEd25519Key::FromPem(pem));
    }
    return keys;
}

std::vector<std::string> PublicKeys(const std::vector<km::TEd25519Key>& keys) {
    std::vector<std::string> raw;
    for (const km::TEd25519Key& key : keys) {
        raw.push_back(key.PublicKey());
    }
    return raw;
}

const std::vector<km::TEd25519Key>& RootKeys() {
    static const std::vector<km::TEd25519Key> keys = Keys(kRootPems);
    return keys;
}

const std::vector<km::TEd25519Key>& OnlineKeys() {
    static const std::vector<km::TEd25519Key> keys = Keys(kOnlinePems);
    return keys;
}

}  // namespace

const km::TEd25519Key& FuzzRootKey(int index) {
    return RootKeys().at(static_cast<size_t>(index));
}

const km::TEd25519Key& FuzzOnlineKey(int index) {
    return OnlineKeys().at(static_cast<size_t>(index));
}

std::vector<std::string> FuzzRootPublicKeys() {
    return PublicKeys(RootKeys());
}

std::vector<std::string> FuzzOnlinePublicKeys() {
    return PublicKeys(OnlineKeys());
}

}  // namespace kmfuzz
