// A flat JSON object: strings, numbers, booleans and one array of numbers,
// which is all the metadata needs; read by a parser of just that much.
#include "publish/meta_message.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <map>
#include <variant>

namespace korvat::publish {

namespace {

std::string Quoted(const std::string& s) {
    std::string out = "\"";
    // The loop variable is unsigned so that bytes from 0x80 up do not turn negative and pass the
    // test for c < 0x20.
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            // Six characters and the terminating null need seven bytes.
            char u[8];
            std::snprintf(u, sizeof u, "\\u%04x", c);
            out += u;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// to_chars gives the shortest text that reads back as the same double and ignores the locale, so
// there is never a decimal comma. The exponent form wins where it is shorter: 200000 becomes
// 2e+05.
std::string Number(double v) {
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

using Value = std::variant<std::string, double, bool, std::vector<double>>;

// A recursive-descent parser over one cursor, i_. Each rule moves the cursor past what it accepts
// and returns false on a mismatch, without restoring the cursor or its output, so a failed parse
// has to be abandoned.
class Parser {
  public:
    explicit Parser(const std::string& t) : t_(t) {}
    // A repeated key keeps its last value. End makes anything but white space after the closing
    // brace an error.
    bool Object(std::map<std::string, Value>* out) {
        if (!Eat('{')) return false;
        if (Eat('}')) return End();
        // After a comma another key must follow, so {"a":1,} fails in String.
        do {
            std::string key;
            Value v;
            if (!String(&key) || !Eat(':') || !Any(&v)) return false;
            (*out)[key] = std::move(v);
        } while (Eat(','));
        return Eat('}') && End();
    }

  private:
    void Space() {
        while (i_ < t_.size() && std::isspace(static_cast<unsigned char>(t_[i_]))) ++i_;
    }
    // Skips white space first, even when the character then does not match.
    bool Eat(char c) {
        Space();
        if (i_ < t_.size() && t_[i_] == c) {
            ++i_;
            return true;
        }
        return false;
    }
    bool End() {
        Space();
        return i_ == t_.size();
    }
    // Appends to *s, so the caller passes an empty string.
    bool String(std::string* s) {
        if (!Eat('"')) return false;
        while (i_ < t_.size() && t_[i_] != '"') {
            char c = t_[i_++];
            if (c == '\\') {
                if (i_ >= t_.size()) return false;
                c = t_[i_++];
                if (c == 'u') {
                    if (i_ + 4 > t_.size()) return false;
                    // All four characters must be hex digits: for 00g1 the conversion stops at g,
                    // short of the expected end, and the string is refused.
                    unsigned code = 0;
                    if (std::from_chars(t_.data() + i_, t_.data() + i_ + 4, code, 16).ptr !=
                        t_.data() + i_ + 4)
                        return false;
                    i_ += 4;
                    if (code > 0x7f) return false;  // never written
                    c = static_cast<char>(code);
                } else if (c == 'n') {
                    c = '\n';
                } else if (c == 't') {
                    c = '\t';
                } else if (c != '"' && c != '\\' && c != '/') {
                    return false;
                }
            }
            *s += c;
        }
        // The loop stops at a quote or at the end of the text, so this fails only for an
        // unterminated string.
        return Eat('"');
    }
    bool Num(double* v) {
        Space();
        const auto r = std::from_chars(t_.data() + i_, t_.data() + t_.size(), *v);
        // from_chars also accepts inf and nan, which the isfinite test turns away.
        if (r.ec != std::errc() || !std::isfinite(*v)) return false;
        i_ = static_cast<std::size_t>(r.ptr - t_.data());
        return true;
    }
    // The first character picks the type; what is no string, array or boolean must parse as a
    // number, so null and nested objects fail.
    bool Any(Value* v) {
        Space();
        if (i_ >= t_.size()) return false;
        const char c = t_[i_];
        if (c == '"') {
            std::string s;
            if (!String(&s)) return false;
            *v = std::move(s);
            return true;
        }
        if (c == '[') {
            ++i_;
            std::vector<double> a;
            if (!Eat(']')) {
                do {
                    double d = 0;
                    if (!Num(&d)) return false;
                    a.push_back(d);
                } while (Eat(','));
                if (!Eat(']')) return false;
            }
            *v = std::move(a);
            return true;
        }
        // Only the prefix is compared. For trueX the word matches, and Object then fails on the X,
        // where it needs a comma or a brace.
        for (const auto& [word, b] : {std::pair{"true", true}, std::pair{"false", false}}) {
            const std::string w = word;
            if (t_.compare(i_, w.size(), w) == 0) {
                i_ += w.size();
                *v = b;
                return true;
            }
        }
        double d = 0;
        if (!Num(&d)) return false;
        *v = d;
        return true;
    }
    // A reference, so the text must outlive the parser.
    const std::string& t_;
    std::size_t i_ = 0;
};

}  // namespace

// DecodeMeta looks fields up by name, so their order here is free, but a renamed key or a changed
// value type must be changed there too.
std::string EncodeMeta(const Meta& m) {
    std::string s = "{\"type\":\"korvat.meta\",\"version\":" + std::to_string(m.version);
    s += ",\"korvat\":" + Quoted(m.korvat);
    s += ",\"board\":" + Quoted(m.board);
    s += std::string(",\"simulated\":") + (m.simulated ? "true" : "false");
    s += ",\"start_time\":" + Quoted(m.startTime);
    // A string: ns since 1970 need more digits than a JSON reader's double keeps.
    s += ",\"start_time_ns\":" + Quoted(std::to_string(m.startTimeNs));
    s += ",\"sample_rate_hz\":" + Number(m.sampleRate);
    s += ",\"rate_code\":" + std::to_string(m.rateCode);
    s += ",\"range_code\":" + std::to_string(m.rangeCode);
    s += ",\"range_low_v\":" + Number(m.rangeLow);
    s += ",\"range_high_v\":" + Number(m.rangeHigh);
    s += ",\"channels\":[";
    for (std::size_t k = 0; k < m.channels.size(); ++k) {
        if (k) s += ',';
        s += std::to_string(m.channels[k]);
    }
    return s + "]}";
}

// Unknown keys are ignored. Fields are stored as they are read, so after a false return *m may be
// partly overwritten; why may be null.
bool DecodeMeta(const std::string& text, Meta* m, std::string* why) {
    auto fail = [&](const std::string& what) {
        if (why) *why = what;
        return false;
    };
    std::map<std::string, Value> o;
    if (!Parser(text).Object(&o)) return fail("metadata message is not a JSON object");
    auto str = [&](const char* k, std::string* out) {
        const auto it = o.find(k);
        if (it == o.end() || !std::holds_alternative<std::string>(it->second)) return false;
        *out = std::get<std::string>(it->second);
        return true;
    };
    auto num = [&](const char* k, double* out) {
        const auto it = o.find(k);
        if (it == o.end() || !std::holds_alternative<double>(it->second)) return false;
        *out = std::get<double>(it->second);
        return true;
    };
    std::string type;
    std::string startNs;
    double version = 0, rateCode = 0, rangeCode = 0;
    // Type and version come first, so that a foreign or newer message is reported as such and not
    // as one lacking fields.
    if (!str("type", &type) || type != "korvat.meta") return fail("not a korvat metadata message");
    if (!num("version", &version) || version != 1)
        return fail("a metadata message of a version this korvat does not read");
    m->version = 1;
    bool ok = str("korvat", &m->korvat) && str("board", &m->board) &&
              str("start_time", &m->startTime) && str("start_time_ns", &startNs) &&
              num("sample_rate_hz", &m->sampleRate) && num("rate_code", &rateCode) &&
              num("range_code", &rangeCode) && num("range_low_v", &m->rangeLow) &&
              num("range_high_v", &m->rangeHigh);
    const auto sim = o.find("simulated");
    const auto ch = o.find("channels");
    // The tests against end() must stay ahead of each it->second; the std::get calls below rely on
    // this check having passed.
    ok = ok && sim != o.end() && std::holds_alternative<bool>(sim->second) && ch != o.end() &&
         std::holds_alternative<std::vector<double>>(ch->second);
    if (!ok || !(m->sampleRate > 0)) return fail("metadata message lacks a field or has a wrong one");
    m->simulated = std::get<bool>(sim->second);
    // The whole string must be one number in range: an empty string, 12x or an overflow is
    // refused.
    const auto r = std::from_chars(startNs.data(), startNs.data() + startNs.size(), m->startTimeNs);
    if (r.ec != std::errc() || r.ptr != startNs.data() + startNs.size())
        return fail("metadata message: bad start_time_ns");
    m->rateCode = static_cast<unsigned>(rateCode);
    m->rangeCode = static_cast<unsigned>(rangeCode);
    m->channels.clear();
    // One bit per channel already listed, channel c at bit c - 1. For 3, 1, 3 it goes from 4 to 5,
    // and the second 3 finds bit 2 set.
    std::uint32_t seen = 0;
    for (double c : std::get<std::vector<double>>(ch->second)) {
        // The range test comes first because it keeps the cast and the shift defined: the shift
        // count stays within 0 to 31.
        if (c < 1 || c > 32 || c != std::floor(c) || (seen & (1u << (static_cast<unsigned>(c) - 1))))
            return fail("metadata message: bad channel list");
        seen |= 1u << (static_cast<unsigned>(c) - 1);
        m->channels.push_back(static_cast<unsigned>(c));
    }
    if (m->channels.empty()) return fail("metadata message: no channels");
    return true;
}

}  // namespace korvat::publish
