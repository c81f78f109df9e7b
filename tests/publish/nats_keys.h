// NATS decentralised auth made at test time: nkeys (Ed25519 keys in NATS's
// base32 form) and the JWTs an operator, its accounts and their users sign,
// so that a test runs nats-server in operator mode with keys nobody keeps.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

namespace korvat::test {

class NKey {
  public:
    enum class Kind : std::uint8_t { kOperator = 14 << 3, kAccount = 0, kUser = 20 << 3 };
    explicit NKey(Kind kind);  // a fresh random key
    NKey(const NKey&) = default;
    NKey& operator=(const NKey&) = default;

    const std::string& Public() const { return public_; }  // "O…", "A…" or "U…"
    const std::string& Seed() const { return seed_; }      // "SO…", "SA…" or "SU…"
    // base64url (no padding) of the Ed25519 signature of data.
    std::string Sign(const std::string& data) const;

  private:
    Kind kind_;
    unsigned char raw_[32];  // the Ed25519 seed
    std::string public_, seed_;
};

// A signed JWT: issuer signs claims about subject. nats is the JSON of the
// claims' "nats" object; expires 0: never.
std::string Jwt(const NKey& issuer, const std::string& subject, const std::string& name,
                const std::string& nats, std::time_t expires = 0);
std::string OperatorJwt(const NKey& op);
// No limits; JetStream on or off.
std::string AccountJwt(const NKey& op, const NKey& account, bool jetStream);
std::string UserJwt(const NKey& account, const NKey& user, std::time_t expires = 0);
// A .creds file's text, as the NATS tools write it.
std::string Creds(const std::string& userJwt, const std::string& userSeed);

}  // namespace korvat::test
