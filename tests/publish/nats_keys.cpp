/*
 * Makes Ed25519 keys and the signed tokens that NATS uses for decentralised authentication, with
 * OpenSSL doing the cryptography. A key draws a random seed, derives its public half and keeps
 * both as checksummed Base32 text. Tokens form a chain in which the operator signs itself and the
 * accounts, and an account signs its users; each names its issuer and subject by public key text.
 * The last step joins a user's token and seed into credentials text. Failures reported by OpenSSL
 * are thrown as std::runtime_error.
 */
#include "nats_keys.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>
#include <stdexcept>
#include <vector>

namespace korvat::test {

namespace {

using Bytes = std::vector<unsigned char>;

// Collects bits from the high end and emits a character for every five. At most 12 bits are
// pending, so older bits shifted out of the top of buffer do not matter. The byte 0xFF gives 31
// and then the remaining 111 padded to 11100, which is 28: the text 74.
std::string Base32(const Bytes& in) {
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
    std::string out;
    unsigned buffer = 0;
    int bits = 0;
    for (unsigned char b : in) {
        buffer = (buffer << 8) | b;
        bits += 8;
        while (bits >= 5) {
            out += kAlphabet[(buffer >> (bits - 5)) & 31];
            bits -= 5;
        }
    }
    // Leftover bits are moved to the top of a last group and filled with zeros. No padding
    // character is added, and empty input gives an empty string.
    if (bits > 0) out += kAlphabet[(buffer << (5 - bits)) & 31];
    return out;
}

// The same scheme with six-bit groups and the URL alphabet, without padding, as JWTs require. The
// single byte 0x4D gives 19 and then 16, the text TQ.
std::string Base64Url(const unsigned char* in, std::size_t n) {
    static const char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    unsigned buffer = 0;
    int bits = 0;
    for (std::size_t k = 0; k < n; ++k) {
        buffer = (buffer << 8) | in[k];
        bits += 8;
        while (bits >= 6) {
            out += kAlphabet[(buffer >> (bits - 6)) & 63];
            bits -= 6;
        }
    }
    if (bits > 0) out += kAlphabet[(buffer << (6 - bits)) & 63];
    return out;
}

std::string Base64Url(const std::string& s) {
    return Base64Url(reinterpret_cast<const unsigned char*>(s.data()), s.size());
}

// CRC-16/XMODEM, appended low byte first: the nkey checksum.
void AppendCrc(Bytes* b) {
    // Covers everything already in the vector, so the prefix bytes and the key must be in place
    // before the call.
    std::uint16_t crc = 0;
    for (unsigned char c : *b) {
        crc ^= static_cast<std::uint16_t>(c << 8);
        // The cast drops the bit shifted out of the top. For the single byte 0x01 the value starts
        // as 0x0100, reaches 0x8000 after seven shifts and becomes 0x1021 on the eighth, so 0x21
        // and 0x10 are appended.
        for (int k = 0; k < 8; ++k)
            crc = static_cast<std::uint16_t>(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    b->push_back(static_cast<unsigned char>(crc & 0xff));
    b->push_back(static_cast<unsigned char>(crc >> 8));
}

struct PKeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using PKey = std::unique_ptr<EVP_PKEY, PKeyFree>;

// Reads exactly 32 bytes from seed. It throws instead of returning null, so callers use the result
// unchecked.
PKey Private(const unsigned char* seed) {
    PKey k(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed, 32));
    if (!k) throw std::runtime_error("no Ed25519 key");
    return k;
}

std::string RandomId() {
    // 20 bytes are 160 bits, exactly 32 Base32 characters with no leftover bits.
    Bytes id(20);
    if (RAND_bytes(id.data(), static_cast<int>(id.size())) != 1)
        throw std::runtime_error("no random");
    return Base32(id);
}

}  // namespace

NKey::NKey(Kind kind) : kind_(kind) {
    if (RAND_bytes(raw_, sizeof raw_) != 1) throw std::runtime_error("no random");
    unsigned char pub[32];
    std::size_t n = sizeof pub;
    // n goes in as the buffer size and comes back as the length written, hence the second check.
    if (EVP_PKEY_get_raw_public_key(Private(raw_).get(), pub, &n) != 1 || n != sizeof pub)
        throw std::runtime_error("no Ed25519 public key");
    // The prefix, 32 key bytes and two checksum bytes make 35 bytes, or 56 characters. The top
    // five bits of the prefix alone decide the first character.
    const auto prefix = static_cast<unsigned char>(kind_);
    Bytes p{prefix};
    p.insert(p.end(), pub, pub + 32);
    AppendCrc(&p);
    public_ = Base32(p);
    // The seed's two leading bytes say "seed" and the kind across 5-bit groups.
    constexpr unsigned char kSeed = 18 << 3;
    // The first five bits are 18, the letter S. The prefix follows straight after, split into its
    // top three and lower five bits, so its own letter comes second. A prefix of 160 gives the
    // bytes 0x95 and 0x00, and the text starts with SU.
    Bytes s{static_cast<unsigned char>(kSeed | (prefix >> 5)),
            static_cast<unsigned char>((prefix & 31) << 3)};
    s.insert(s.end(), raw_, raw_ + 32);
    AppendCrc(&s);
    seed_ = Base32(s);
}

std::string NKey::Sign(const std::string& data) const {
    PKey k = Private(raw_);
    std::unique_ptr<EVP_MD_CTX, MdFree> md(EVP_MD_CTX_new());
    unsigned char sig[64];
    std::size_t n = sizeof sig;
    // Ed25519 hashes internally, so no digest is named, and it signs only in one call over the
    // whole message. The 64-byte signature becomes 86 characters.
    if (!md || EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, k.get()) != 1 ||
        EVP_DigestSign(md.get(), sig, &n, reinterpret_cast<const unsigned char*>(data.data()),
                       data.size()) != 1)
        throw std::runtime_error("cannot sign");
    return Base64Url(sig, n);
}

// The strings go into the JSON unescaped, so they must not contain quotes or backslashes, and nats
// must be a complete JSON object. An expires of 0 leaves the claim out, and the token then has no
// end date.
std::string Jwt(const NKey& issuer, const std::string& subject, const std::string& name,
                const std::string& nats, std::time_t expires) {
    std::string claims =
        "{\"jti\":\"" + RandomId() + "\",\"iat\":" + std::to_string(std::time(nullptr));
    if (expires != 0) claims += ",\"exp\":" + std::to_string(expires);
    claims += ",\"iss\":\"" + issuer.Public() + "\",\"name\":\"" + name + "\",\"sub\":\"" +
              subject + "\",\"nats\":" + nats + "}";
    const std::string signedPart =
        Base64Url(std::string(R"({"typ":"JWT","alg":"ed25519-nkey"})")) + "." + Base64Url(claims);
    // The signature covers the encoded text with its dot, not the JSON behind it, so changing
    // either part afterwards invalidates the token.
    return signedPart + "." + issuer.Sign(signedPart);
}

std::string OperatorJwt(const NKey& op) {
    return Jwt(op, op.Public(), "korvat-test", R"({"type":"operator","version":2})");
}

std::string AccountJwt(const NKey& op, const NKey& account, bool jetStream) {
    // In NATS account limits -1 means unlimited, while 0 for both kinds of storage leaves the
    // account without JetStream.
    const std::string storage = jetStream ? "-1" : "0";
    return Jwt(op, account.Public(), jetStream ? "lab" : "system",
               R"({"limits":{"subs":-1,"data":-1,"payload":-1,"imports":-1,"exports":-1,)"
               R"("wildcards":true,"conn":-1,"leaf":-1,"mem_storage":)" +
                   storage + R"(,"disk_storage":)" + storage +
                   R"(,"streams":-1,"consumer":-1},"default_permissions":{"pub":{},"sub":{}},)"
                   R"("type":"account","version":2})");
}

// The empty pub and sub objects place no restriction on subjects. The issuer must be the account
// the user belongs to.
std::string UserJwt(const NKey& account, const NKey& user, std::time_t expires) {
    return Jwt(account, user.Public(), "recorder",
               R"({"pub":{},"sub":{},"subs":-1,"data":-1,"payload":-1,"type":"user","version":2})",
               expires);
}

// Clients find the two values by the marker lines. The seed must belong to the token's subject,
// since the client signs the server's challenge with it, and the result holds that seed in plain
// text.
std::string Creds(const std::string& userJwt, const std::string& userSeed) {
    return "-----BEGIN NATS USER JWT-----\n" + userJwt +
           "\n------END NATS USER JWT------\n\n"
           "************************* IMPORTANT *************************\n"
           "NKEY Seed printed below can be used to sign and prove identity.\n"
           "NKEYs are sensitive and should be treated as secrets.\n\n"
           "-----BEGIN USER NKEY SEED-----\n" +
           userSeed +
           "\n------END USER NKEY SEED------\n\n"
           "*************************************************************\n";
}

}  // namespace korvat::test
