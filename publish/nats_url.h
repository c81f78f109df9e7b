// Server addresses, subjects and stream names as the user gives them: checked
// before anything connects, and shown without their secrets.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

namespace korvat::publish {

/// A value the user gave that cannot be used (the tool exits 2 for it).
class BadInput : public std::invalid_argument {
  public:
    using std::invalid_argument::invalid_argument;
};

/// A connection failure or a refusal by the server, in one line.
class Error : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

/// The stream or its metadata did not appear in the time allowed.
class TimedOut : public Error {
  public:
    using Error::Error;
};

struct ServerUrl {
    bool tls = false;
    std::string host;
    unsigned port = 4222;
    std::string Plain() const;  ///< "nats://host:port" or "tls://host:port", no secrets
};

/// What `--from` or `--publish` names: one or more servers (comma-separated,
/// of one cluster) and the secrets the first URL carried.
struct NatsAddress {
    std::vector<ServerUrl> servers;
    std::string user, password;  ///< "user:password@"
    std::string token;           ///< "token@"
    /// The servers without secrets, comma-separated: what may be shown.
    std::string Shown() const;
};

/// Parses "nats://[user:password@|token@]host[:port][,nats://...]" (tls://
/// for TLS). The secret may be %-escaped (%2C for ',') and may be on any one
/// server of the list. Throws BadInput naming the text without its secrets.
NatsAddress ParseNatsAddress(const std::string& text);
/// The URL text (a server list) with every "secret@" replaced by "***@".
std::string RedactUrl(const std::string& text);
/// The same for URLs anywhere in a message, each ending at white space.
std::string RedactUrls(const std::string& text);

/// A subject to publish on: dot-separated tokens of printable ASCII, no
/// spaces, no wildcards, not ending in ".meta". Throws BadInput.
void CheckSubject(const std::string& subject);
/// A stream name: printable ASCII without spaces, '.', '*', '>', '/', '\'.
void CheckStreamName(const std::string& name);
/// The stream for a subject when none is named: its dots as '_'.
std::string DefaultStream(const std::string& subject);
/// The subject of the metadata messages.
std::string MetaSubject(const std::string& subject);

}  // namespace korvat::publish
