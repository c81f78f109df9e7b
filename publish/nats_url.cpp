#include "publish/nats_url.h"

#include <algorithm>
#include <charconv>

namespace korvat::publish {

namespace {

// Keeps empty pieces: "a..b" gives "a", "" and "b", and an empty text gives one empty piece.
// CheckSubject finds its empty tokens this way.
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

// True for an empty string too, so callers test for that themselves. The unsigned char matters:
// bytes from 0x80 up would be negative as a signed char.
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

namespace {

// Every "secret@" of text's URLs as "***@": from each "://" to the last '@'
// before the URL's end, which is the next server of a list or, in free
// text, white space. Whatever is unsure is hidden: a secret may hold ',',
// '@' or spaces.
std::string Redacted(std::string text, bool freeText) {
    constexpr auto npos = std::string::npos;
    if (!freeText) {
        // A first server without its scheme: its secret from the start.
        const std::size_t scheme = text.find("://");
        // Looks backwards from the first "://", or from the end if there is none: "u:p@h" becomes
        // "***@h".
        const std::size_t at = text.rfind('@', scheme);
        if (at != npos) text.replace(0, at, "***");
    }
    for (std::size_t pos = 0; (pos = text.find("://", pos)) != npos;) {
        const std::size_t from = pos + 3;
        std::size_t end = freeText ? text.find_first_of(" \t\r\n", from) : npos;
        if (end == npos) end = text.size();
        for (const char* next : {",nats://", ",tls://"}) end = std::min(end, text.find(next, from));
        // This may find an '@' that belongs to an earlier URL, hence the check against from below.
        const std::size_t at = end > from ? text.rfind('@', end - 1) : npos;
        if (at != npos && at >= from) {
            text.replace(from, at - from, "***");
            end = from + 3 + (end - at);
        }
        pos = end;
    }
    return text;
}

// %XX as the byte it stands for, as in any URL's user part; a '%' without
// two hex digits after it is itself.
std::string Unescaped(const std::string& s) {
    auto hex = [](char c) {
        return c >= '0' && c <= '9'   ? c - '0'
               : c >= 'a' && c <= 'f' ? c - 'a' + 10
               : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                      : -1;
    };
    std::string out;
    for (std::size_t k = 0; k < s.size(); ++k) {
        // "%2C" gives 2 * 16 + 12 = 44, a comma. The result is not scanned again, so "%252C" gives
        // "%2C".
        if (s[k] == '%' && k + 2 < s.size() && hex(s[k + 1]) >= 0 && hex(s[k + 2]) >= 0) {
            out += static_cast<char>(hex(s[k + 1]) * 16 + hex(s[k + 2]));
            k += 2;
        } else {
            out += s[k];
        }
    }
    return out;
}

}  // namespace

std::string RedactUrl(const std::string& text) {
    return Redacted(text, false);
}

std::string RedactUrls(const std::string& text) {
    return Redacted(text, true);
}

NatsAddress ParseNatsAddress(const std::string& text) {
    auto bad = [&](const std::string& why) {
        return BadInput("malformed NATS URL '" + RedactUrl(text) + "': " + why);
    };
    NatsAddress a;
    if (text.empty()) throw bad("empty");
    bool first = true;
    bool haveSecret = false;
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
            std::string user, password, token;
            const std::size_t colon = secret.find(':');
            if (colon == std::string::npos) {
                token = Unescaped(secret);
            } else {
                user = Unescaped(secret.substr(0, colon));
                password = Unescaped(secret.substr(colon + 1));
                if (user.empty()) throw bad("no user name before ':'");
            }
            // One connection, one secret: any server of the list may carry it.
            if (haveSecret && (user != a.user || password != a.password || token != a.token))
                throw bad("one list, one user and password or token");
            a.user = user;
            a.password = password;
            a.token = token;
            haveSecret = true;
        }
        if (rest.find_first_of("/?#@ \t") != std::string::npos)
            throw bad("only host and port may follow the scheme");
        const std::size_t colon = rest.rfind(':');
        u.host = rest.substr(0, colon);
        if (colon != std::string::npos) {
            const std::string port = rest.substr(colon + 1);
            unsigned p = 0;
            const auto r = std::from_chars(port.data(), port.data() + port.size(), p);
            if (port.empty() || r.ec != std::errc() || r.ptr != port.data() + port.size() ||
                p == 0 || p > 65535)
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
    // Otherwise a data subject could be the same as another subject's MetaSubject.
    if (subject.size() >= 5 && subject.compare(subject.size() - 5, 5, ".meta") == 0)
        throw bad("'.meta' is where its metadata goes");
}

void CheckStreamName(const std::string& name) {
    if (name.empty() || !Printable(name) || name.find_first_of(".*>/\\") != std::string::npos)
        throw BadInput("bad stream name '" + name +
                       "': printable characters without spaces, '.', '*', '>', '/' or '\\'");
}

// "lab.adc.one" becomes "lab_adc_one"; other characters stay, so the result still has to pass
// CheckStreamName.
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
