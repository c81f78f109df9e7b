#include "publish/nats_url.h"

#include <charconv>

namespace korvat::publish {

namespace {

std::vector<std::string> Split(const std::string& s, char sep) {
    std::vector<std::string> out;
    std::size_t from = 0;
    for (;;) {
        const std::size_t at = s.find(sep, from);
        out.push_back(s.substr(from, at == std::string::npos ? std::string::npos : at - from));
        if (at == std::string::npos) return out;
        from = at + 1;
    }
}

bool Printable(const std::string& s) {
    for (unsigned char c : s)
        if (c <= 0x20 || c >= 0x7f) return false;
    return true;
}

}  // namespace

std::string ServerUrl::Plain() const {
    return std::string(tls ? "tls://" : "nats://") + host + ":" + std::to_string(port);
}

std::string NatsAddress::Shown() const {
    std::string s;
    for (const ServerUrl& u : servers) {
        if (!s.empty()) s += ',';
        s += u.Plain();
    }
    return s;
}

std::string RedactUrl(const std::string& text) {
    std::string out;
    for (const std::string& part : Split(text, ',')) {
        std::string p = part;
        const std::size_t scheme = p.find("://");
        const std::size_t from = scheme == std::string::npos ? 0 : scheme + 3;
        const std::size_t at = p.rfind('@');
        if (at != std::string::npos && at >= from) p.replace(from, at - from, "***");
        if (!out.empty()) out += ',';
        out += p;
    }
    return out;
}

NatsAddress ParseNatsAddress(const std::string& text) {
    auto bad = [&](const std::string& why) {
        return BadInput("malformed NATS URL '" + RedactUrl(text) + "': " + why);
    };
    NatsAddress a;
    if (text.empty()) throw bad("empty");
    bool first = true;
    for (const std::string& part : Split(text, ',')) {
        ServerUrl u;
        std::string rest;
        if (part.rfind("nats://", 0) == 0) {
            rest = part.substr(7);
        } else if (part.rfind("tls://", 0) == 0) {
            u.tls = true;
            rest = part.substr(6);
        } else {
            throw bad("it must begin with nats:// or tls://");
        }
        if (!rest.empty() && rest.back() == '/') rest.pop_back();
        const std::size_t at = rest.rfind('@');
        if (at != std::string::npos) {
            const std::string secret = rest.substr(0, at);
            rest = rest.substr(at + 1);
            if (secret.empty()) throw bad("nothing before '@'");
            if (first) {
                const std::size_t colon = secret.find(':');
                if (colon == std::string::npos) {
                    a.token = secret;
                } else {
                    a.user = secret.substr(0, colon);
                    a.password = secret.substr(colon + 1);
                    if (a.user.empty()) throw bad("no user name before ':'");
                }
            }
        }
        if (rest.find_first_of("/?#@ \t") != std::string::npos)
            throw bad("only host and port may follow the scheme");
        const std::size_t colon = rest.rfind(':');
        u.host = rest.substr(0, colon);
        if (colon != std::string::npos) {
            const std::string port = rest.substr(colon + 1);
            unsigned p = 0;
            const auto r = std::from_chars(port.data(), port.data() + port.size(), p);
            if (port.empty() || r.ec != std::errc() || r.ptr != port.data() + port.size() || p == 0 ||
                p > 65535)
                throw bad("the port must be a number 1-65535");
            u.port = p;
        }
        if (u.host.empty() || !Printable(u.host) || u.host.find(':') != std::string::npos)
            throw bad("no host name");
        if (!first && u.tls != a.servers.front().tls) throw bad("nats:// and tls:// mixed");
        a.servers.push_back(u);
        first = false;
    }
    return a;
}

void CheckSubject(const std::string& subject) {
    auto bad = [&](const std::string& why) {
        return BadInput("bad subject '" + subject + "': " + why);
    };
    if (subject.empty()) throw bad("empty");
    if (!Printable(subject)) throw bad("no spaces or control characters allowed");
    if (subject.find_first_of("*>") != std::string::npos) throw bad("no wildcards ('*', '>')");
    for (const std::string& token : Split(subject, '.'))
        if (token.empty()) throw bad("empty token between dots");
    if (subject.size() >= 5 && subject.compare(subject.size() - 5, 5, ".meta") == 0)
        throw bad("'.meta' is where its metadata goes");
}

void CheckStreamName(const std::string& name) {
    if (name.empty() || !Printable(name) || name.find_first_of(".*>/\\") != std::string::npos)
        throw BadInput("bad stream name '" + name +
                       "': printable characters without spaces, '.', '*', '>', '/' or '\\'");
}

std::string DefaultStream(const std::string& subject) {
    std::string s = subject;
    for (char& c : s)
        if (c == '.') c = '_';
    return s;
}

std::string MetaSubject(const std::string& subject) {
    return subject + ".meta";
}

}  // namespace korvat::publish
