#include "core/Digest.h"

#include <openssl/evp.h>

namespace qv {

namespace {

// Fixed for ever: see the header. The salt is not a secret; it only keeps
// these digests apart from other systems' tables of the same function.
constexpr std::string_view kSalt = "Quorvale password digest 1";
constexpr int kIterations = 10000;
constexpr int kRawBytes = 15; // 15 bytes are exactly 20 base64 characters

constexpr std::string_view kTable = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
static_assert(kTable.size() == 62);

} // namespace

std::string passwordDigest(std::string_view password) {
    if (password.empty()) return {};
    unsigned char raw[kRawBytes];
    if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                          reinterpret_cast<const unsigned char*>(kSalt.data()), static_cast<int>(kSalt.size()),
                          kIterations, EVP_sha256(), kRawBytes, raw) != 1) {
        // Only an allocation failure inside the library gets here; an empty
        // digest would let every password of an empty-password account in,
        // so the caller gets a text no stored digest can equal.
        return std::string(kDigestLength, '!');
    }
    unsigned char text[kDigestLength + 1];
    int n = EVP_EncodeBlock(text, raw, kRawBytes);
    return std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(n));
}

int digestWeight(char c) {
    size_t at = kTable.find(c);
    return at == std::string_view::npos ? 0 : static_cast<int>(at);
}

} // namespace qv
