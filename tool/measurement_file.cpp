#include "tool/measurement_file.h"

#include <toml++/toml.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <system_error>

#include "acquire/labels.h"
#include "publish/nats_url.h"
#include "tool/parse_errors.h"

namespace korvat::tool {

namespace {

// A measurement file is a page of settings, not data.
constexpr std::size_t kMaxFileBytes = 1 << 20;
constexpr unsigned kChannels = 32;

[[noreturn]] void Refuse(const std::string& where, const std::string& what) {
    throw CLI::ConfigError(where + ": " + what);
}

std::string Where(const std::string& path, const toml::node& node) {
    return path + " line " + std::to_string(node.source().begin.line);
}

const char* TypeName(const toml::node& node) {
    switch (node.type()) {
        case toml::node_type::string:
            return "a string";
        case toml::node_type::integer:
            return "an integer";
        case toml::node_type::floating_point:
            return "a float";
        case toml::node_type::boolean:
            return "true or false";
        case toml::node_type::array:
            return "an array";
        case toml::node_type::table:
            return "a table";
        default:
            return "a date or time";
    }
}

const char* Wanted(KeyKind kind) {
    switch (kind) {
        case KeyKind::kText:
            return "a string";
        case KeyKind::kInteger:
            return "an integer";
        case KeyKind::kNumber:
            return "a number";
        case KeyKind::kFlag:
            return "true or false";
        case KeyKind::kTextList:
            return "an array of strings";
        case KeyKind::kTexts:
            return "a string or an array of strings";
    }
    return "";
}

// Exactly, so that a value read back is the value printed.
std::string NumberText(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.17g", v);
    return text;
}

// The option's inputs for a TOML value of the key's kind; empty when the
// value has another type.
std::optional<std::vector<std::string>> Inputs(const toml::node& node, KeyKind kind) {
    switch (kind) {
        case KeyKind::kText:
            if (const auto* s = node.as_string()) return std::vector<std::string>{s->get()};
            break;
        case KeyKind::kInteger:
            if (const auto* i = node.as_integer())
                return std::vector<std::string>{std::to_string(i->get())};
            break;
        case KeyKind::kNumber:
            if (const auto* i = node.as_integer())
                return std::vector<std::string>{std::to_string(i->get())};
            if (const auto* f = node.as_floating_point())
                return std::vector<std::string>{NumberText(f->get())};
            break;
        case KeyKind::kFlag:
            if (const auto* b = node.as_boolean())
                return std::vector<std::string>{b->get() ? "true" : "false"};
            break;
        case KeyKind::kTexts:
            if (const auto* s = node.as_string()) return std::vector<std::string>{s->get()};
            [[fallthrough]];
        case KeyKind::kTextList:
            if (const auto* a = node.as_array()) {
                std::vector<std::string> all;
                for (const toml::node& item : *a) {
                    const auto* s = item.as_string();
                    if (s == nullptr) return std::nullopt;
                    all.push_back(s->get());
                }
                return all;
            }
            break;
    }
    return std::nullopt;
}

template <typename T>
std::string Toml(T value) {
    std::ostringstream out;
    out << toml::value<T>(std::move(value));
    return out.str();
}

// A string with a control character in it as a basic string, every one
// escaped: the library writes a line feed as a multi-line literal string
// that begins with it, and TOML drops a line feed right after the opening
// quotes, so the value would not read back.
std::string Toml(std::string value) {
    const bool control = std::any_of(value.begin(), value.end(), [](char c) {
        return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
    });
    if (!control) return Toml<std::string>(std::move(value));
    std::string out = "\"";
    for (const char c : value) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20 || u == 0x7f) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04X", u);
            out += esc;
        } else {
            out += c;
        }
    }
    return out + '"';
}

std::string TomlList(const std::vector<std::string>& items) {
    std::ostringstream out;
    out << '[';
    for (std::size_t k = 0; k < items.size(); ++k)
        out << (k == 0 ? "" : ", ") << Toml(std::string(items[k]));
    out << ']';
    return out.str();
}

// A value as a TOML literal of its kind; "" for one that is not (the
// option's own check has let it through, so this is only a safeguard).
std::string Literal(const std::vector<std::string>& values, KeyKind kind) {
    if (kind == KeyKind::kTextList || (kind == KeyKind::kTexts && values.size() > 1))
        return TomlList(values);
    const std::string v = values.empty() ? "" : values.back();
    try {
        switch (kind) {
            case KeyKind::kText:
            case KeyKind::kTexts:
                return Toml(std::string(v));
            case KeyKind::kInteger:
                return Toml(static_cast<std::int64_t>(std::stoll(v)));
            case KeyKind::kNumber:
                return Toml(std::stod(v));
            case KeyKind::kFlag:
                return v == "false" || v == "0" ? "false" : "true";
            case KeyKind::kTextList:
                break;
        }
    } catch (const std::exception&) {
    }
    return "";
}

bool IsNumber(const std::string& text) {
    if (text.empty()) return false;
    char* end = nullptr;
    std::strtod(text.c_str(), &end);
    return end == text.c_str() + text.size();
}

// What the TOML library is given: the text with every character beyond
// ASCII in a string written as its \u or \U escape (a literal string made a
// basic one, so that it can hold them) and in a comment as '?'. The library's
// classification of some such characters is undefined behaviour, and it
// classifies characters ahead of where it stopped (in error messages): it
// never sees one. *problem: the line of a character beyond ASCII where TOML
// has no place for one (outside strings and comments, after a backslash) or
// of a string that is not UTF-8, and *what what it is; 0 for none.
std::string AsciiForLibrary(const std::string& text, std::size_t* problem, const char** what) {
    enum class In { kToml, kComment, kBasic, kLiteral, kBasicLines, kLiteralLines } in = In::kToml;
    std::size_t line = 1;
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    const auto at = [&](std::size_t k, const char* delim) {
        return text.compare(k, 3, delim) == 0;
    };
    const auto high = [&](std::size_t k) { return static_cast<unsigned char>(text[k]) >= 0x80; };
    *problem = 0;
    const auto fail = [&](const char* why) {
        *problem = line;
        *what = why;
        return std::string();
    };
    for (std::size_t k = 0; k < text.size(); ++k) {
        const char c = text[k];
        if (c == '\n') {
            ++line;
            if (in == In::kComment || in == In::kBasic || in == In::kLiteral) in = In::kToml;
            out.push_back(c);
            continue;
        }
        if (high(k) && in == In::kToml)
            return fail("a character beyond ASCII outside a string or comment");
        if (high(k) && in == In::kComment) {
            out.push_back('?');
            continue;
        }
        if (high(k)) {
            std::size_t i = k;
            const long cp = acquire::NextCodePoint(text, &i);
            if (cp < 0) return fail("a string that is not UTF-8");
            char esc[16];
            std::snprintf(esc, sizeof esc, cp > 0xFFFF ? "\\U%08lX" : "\\u%04lX", cp);
            out += esc;
            k = i - 1;
            continue;
        }
        switch (in) {
            case In::kToml:
                out.push_back(c);
                if (c == '#') in = In::kComment;
                if (c == '"' && at(k, "\"\"\"")) {
                    out += "\"\"";
                    k += 2;
                    in = In::kBasicLines;
                } else if (c == '"') {
                    in = In::kBasic;
                } else if (c == '\'' && at(k, "'''")) {
                    out.back() = '"';
                    out += "\"\"";
                    k += 2;
                    in = In::kLiteralLines;
                } else if (c == '\'') {
                    out.back() = '"';
                    in = In::kLiteral;
                }
                break;
            case In::kComment:
                out.push_back(c);
                break;
            case In::kBasic:
            case In::kBasicLines:
                // An escape is an ASCII letter: one beyond is no TOML either.
                if (c == '\\' && k + 1 < text.size() && high(k + 1))
                    return fail("a character beyond ASCII after a backslash");
                out.push_back(c);
                if (c == '\\' && k + 1 < text.size()) {
                    out.push_back(text[++k]);
                    if (text[k] == '\n') ++line;
                } else if (in == In::kBasic && c == '"') {
                    in = In::kToml;
                } else if (in == In::kBasicLines && at(k, "\"\"\"")) {
                    out += "\"\"";
                    k += 2;
                    in = In::kToml;
                }
                break;
            case In::kLiteral:
            case In::kLiteralLines:
                // The basic form of a literal string: its backslashes and
                // quotes escaped.
                if (in == In::kLiteral && c == '\'') {
                    out.push_back('"');
                    in = In::kToml;
                } else if (in == In::kLiteralLines && at(k, "'''")) {
                    out += "\"\"\"";
                    k += 2;
                    in = In::kToml;
                } else {
                    if (c == '\\' || c == '"') out.push_back('\\');
                    out.push_back(c);
                }
                break;
        }
    }
    return out;
}

// The line of the first control character TOML allows nowhere (all but
// tab, line feed and carriage return; DEL too), 0 for none. The TOML
// library reaches undefined behaviour on some of them (a NUL before a
// string holding characters beyond ASCII): it never sees them.
std::size_t ControlCharacter(const std::string& text) {
    std::size_t line = 1;
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '\n') ++line;
        if ((u < 0x20 && c != '\t' && c != '\n' && c != '\r') || u == 0x7f) return line;
    }
    return 0;
}

struct ChannelFacts {
    std::string name;
    bool hasUnit = false;
    std::string unit, scale = "1", offset = "0";
};

}  // namespace

struct MeasurementFile::Impl {
    CLI::App* app = nullptr;
    CLI::Option* config = nullptr;
    bool print = false;
    std::vector<ConfigKey> keys;
    ChannelOptions channels;
    std::string notes;

    CLI::Option* OptionOf(const std::string& key) const {
        const ConfigKey* k = KeyOf(key);
        return app->get_option_no_throw(
            "--" + std::string(k != nullptr && k->option != nullptr ? k->option : key.c_str()));
    }
    const ConfigKey* KeyOf(const std::string& key) const {
        for (const ConfigKey& k : keys)
            if (key == k.key) return &k;
        return nullptr;
    }
    std::vector<std::string> KeyNames() const {
        std::vector<std::string> names;
        for (const ConfigKey& k : keys) names.emplace_back(k.key);
        if (!notes.empty()) names.emplace_back("notes");
        if (!channels.name.empty() || !channels.unit.empty()) names.emplace_back("channel");
        return names;
    }

    // The file's values for an option the command line left alone.
    static void Give(CLI::Option* op, std::vector<std::string> inputs, const std::string& where) {
        op->add_result(std::move(inputs));
        try {
            op->run_callback();
        } catch (const CLI::Error& e) {
            std::string what = e.what();
            // "--seconds: --seconds must be ..." says the name once.
            const auto colon = what.find(": ");
            if (colon != std::string::npos && what.compare(colon + 2, colon, what, 0, colon) == 0)
                what.erase(0, colon + 2);
            Refuse(where, PlainParseError(what));
        }
    }

    std::map<unsigned, ChannelFacts> ReadChannels(const toml::node& node,
                                                  const std::string& path) const {
        const auto* table = node.as_table();
        if (table == nullptr)
            Refuse(Where(path, node),
                   "'channel' must be tables [channel.N], not " + std::string(TypeName(node)));
        std::map<unsigned, ChannelFacts> all;
        for (const auto& [k, value] : *table) {
            const std::string number(k.str());
            const std::string where = Where(path, value);
            char* end = nullptr;
            const unsigned long n = std::strtoul(number.c_str(), &end, 10);
            if (number.empty() || end != number.c_str() + number.size() || n < 1 || n > kChannels ||
                number[0] == '0')
                Refuse(where, "[channel." + number + "]: channels are 1 to 32");
            const auto* facts = value.as_table();
            if (facts == nullptr)
                Refuse(where, "channel." + number + " must be a table, not " +
                                  std::string(TypeName(value)));
            ChannelFacts& c = all[static_cast<unsigned>(n)];
            bool scaled = false;
            for (const auto& [fk, fv] : *facts) {
                const std::string field(fk.str());
                const std::string at = Where(path, fv);
                std::string key = "channel." + number;
                key += '.';
                key += field;
                const bool text = field == "name" || field == "unit";
                if (!text && field != "scale" && field != "offset")
                    Refuse(at,
                           "unknown key '" + key + "' (a channel has name, unit, scale, offset)");
                const auto inputs = Inputs(fv, text ? KeyKind::kText : KeyKind::kNumber);
                if (!inputs)
                    Refuse(at, "'" + key + "' must be " +
                                   std::string(text ? "a string" : "a number") + ", not " +
                                   TypeName(fv));
                const std::string& v = inputs->front();
                if (field == "name") c.name = v;
                if (field == "unit") {
                    c.unit = v;
                    c.hasUnit = true;
                }
                if (field == "scale") c.scale = v;
                if (field == "offset") c.offset = v;
                scaled = scaled || !text;
            }
            if (scaled && !c.hasUnit)
                Refuse(Where(path, value),
                       "channel." + number + " has a scale or offset but no unit");
        }
        return all;
    }

    void Apply(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        if (!in)
            throw CLI::ConfigError("cannot read " + path + ": " +
                                   std::generic_category().message(errno));
        std::string text(kMaxFileBytes + 1, '\0');
        in.read(text.data(), static_cast<std::streamsize>(text.size()));
        text.resize(static_cast<std::size_t>(in.gcount()));
        ApplyText(text, path);
    }

    void ApplyText(const std::string& text, const std::string& path) {
        if (text.size() > kMaxFileBytes)
            throw CLI::ConfigError(path + " is larger than a measurement file can be (1 MiB)");
        if (const std::size_t line = ControlCharacter(text); line != 0)
            Refuse(path + " line " + std::to_string(line),
                   "a control character (TOML allows only tab, line feed and carriage return)");
        std::size_t bad = 0;
        const char* why = "";
        const std::string ascii = AsciiForLibrary(text, &bad, &why);
        if (bad != 0) Refuse(path + " line " + std::to_string(bad), why);
        toml::table root;
        try {
            root = toml::parse(ascii, path);
        } catch (const toml::parse_error& e) {
            Refuse(path + " line " + std::to_string(e.source().begin.line),
                   std::string(e.description()));
        }
        // What the command line gave, before the file gives anything.
        std::set<const CLI::Option*> given;
        for (const ConfigKey& k : keys)
            if (const CLI::Option* op = OptionOf(k.key); op != nullptr && op->count() > 0)
                given.insert(op);
        for (const std::string* extra : {&channels.name, &channels.unit, &notes})
            if (const CLI::Option* op = extra->empty() ? nullptr : OptionOf(*extra);
                op != nullptr && op->count() > 0)
                given.insert(op);
        const auto leftAlone = [&](const CLI::Option* op) {
            if (given.count(op) > 0) return false;
            // Nor one the command line's choice excludes (--frames for --seconds).
            const auto& excludes = op->get_excludes();
            return std::none_of(excludes.begin(), excludes.end(),
                                [&](const CLI::Option* x) { return given.count(x) > 0; });
        };

        for (const auto& [k, node] : root) {
            const std::string key(k.str());
            const std::string where = Where(path, node);
            const unsigned board = BoardTable(key);
            if ((key == "channel" || board > 0) &&
                (!channels.name.empty() || !channels.unit.empty())) {
                // [channel.N] for every board, [boardB.channel.N] for board B.
                const toml::node* tables = &node;
                if (board > 0) {
                    const auto* t = node.as_table();
                    if (t == nullptr || t->size() != 1 || !t->contains("channel")) {
                        std::string what = "'" + key;
                        what += "' holds channel tables only ([";
                        what += key;
                        what += ".channel.N])";
                        Refuse(where, what);
                    }
                    tables = t->get("channel");
                }
                const auto all = ReadChannels(*tables, path);
                std::vector<std::string> names, units;
                for (const auto& [n, c] : all) {
                    const std::string prefix =
                        (board > 0 ? std::to_string(board) + ":" : "") + std::to_string(n) + "=";
                    if (!c.name.empty()) names.push_back(prefix + c.name);
                    if (c.hasUnit)
                        units.push_back(prefix + c.unit + ":" + c.scale + ":" + c.offset);
                }
                for (const auto& [option, list] :
                     {std::pair{channels.name, names}, std::pair{channels.unit, units}}) {
                    CLI::Option* op = option.empty() ? nullptr : OptionOf(option);
                    if (op != nullptr && !list.empty() && leftAlone(op)) Give(op, list, where);
                }
                continue;
            }
            const ConfigKey* known = key == "notes" && !notes.empty() ? nullptr : KeyOf(key);
            const KeyKind kind = known != nullptr ? known->kind : KeyKind::kTextList;
            CLI::Option* op = known != nullptr                   ? OptionOf(key)
                              : key == "notes" && !notes.empty() ? OptionOf(notes)
                                                                 : nullptr;
            if (op == nullptr) {
                const std::string near = Nearest(key, KeyNames());
                Refuse(where, "unknown key '" + key + "'" +
                                  (near.empty() ? " (the keys are the long option names)"
                                                : ": did you mean " + near + "?"));
            }
            const auto inputs = Inputs(node, kind);
            if (!inputs)
                Refuse(where, "'" + key + "' must be " + Wanted(kind) + ", not " + TypeName(node));
            if (!leftAlone(op)) continue;
            // A flag left false is a flag not given.
            if (kind == KeyKind::kFlag && inputs->front() == "false") continue;
            Give(op, *inputs, where);
        }
    }

    // B for a key "boardB" (B 1 to 99, no leading zero), else 0.
    static unsigned BoardTable(const std::string& key) {
        if (key.size() < 6 || key.size() > 7 || key.compare(0, 5, "board") != 0 || key[5] == '0')
            return 0;
        unsigned b = 0;
        for (std::size_t i = 5; i < key.size(); ++i) {
            if (key[i] < '0' || key[i] > '9') return 0;
            b = b * 10 + static_cast<unsigned>(key[i] - '0');
        }
        return b;
    }

    // The option's values as given; its default where asked for and none was.
    std::vector<std::string> Values(const CLI::Option* op, bool withDefault) const {
        std::vector<std::string> v;
        if (op->count() > 0) v = op->results();
        const bool none = v.empty() || (v.size() == 1 && v.front().empty());
        if (none && (withDefault || op->count() > 0) && !op->get_default_str().empty())
            v = {op->get_default_str()};
        return v;
    }

    std::string Effective() const {
        std::ostringstream out;
        out << "# korvat " << app->get_name() << ": run it again with korvat " << app->get_name()
            << " --config FILE.toml\n";
        for (const ConfigKey& k : keys) {
            if (k.shown == KeyShown::kSecret) continue;
            const CLI::Option* op = OptionOf(k.key);
            if (op == nullptr) continue;
            std::vector<std::string> v = Values(op, k.shown == KeyShown::kAlways);
            if (v.empty() && k.kind != KeyKind::kTextList) continue;
            // One option, two keys: the list key for several values, the text key for one.
            if (k.kind == KeyKind::kText && v.size() > 1) continue;
            if (k.option != nullptr && v.size() <= 1) continue;
            if (k.kind == KeyKind::kTextList && v.empty()) continue;
            if (k.kind == KeyKind::kFlag && Literal(v, k.kind) == "false") continue;
            if (k.shown == KeyShown::kUrl)
                for (std::string& s : v) s = publish::RedactUrl(s);
            const std::string literal = Literal(v, k.kind);
            if (!literal.empty()) out << k.key << " = " << literal << '\n';
        }
        if (const CLI::Option* op = notes.empty() ? nullptr : OptionOf(notes);
            op != nullptr && op->count() > 0)
            out << "notes = " << TomlList(op->results()) << '\n';
        for (const auto& [at, c] : GivenChannels()) {
            const auto [board, n] = at;
            out << "\n[" << (board > 0 ? "board" + std::to_string(board) + "." : "") << "channel."
                << n << "]\n";
            if (!c.name.empty()) out << "name = " << Toml(std::string(c.name)) << '\n';
            if (c.hasUnit) {
                out << "unit = " << Toml(std::string(c.unit)) << '\n';
                out << "scale = " << Literal({c.scale}, KeyKind::kNumber) << '\n';
                out << "offset = " << Literal({c.offset}, KeyKind::kNumber) << '\n';
            }
        }
        return out.str();
    }

    // "[B:]N=TEXT" and "[B:]N=UNIT:SCALE[:OFFSET]" as given, by board (0:
    // every board) and channel.
    std::map<std::pair<unsigned, unsigned>, ChannelFacts> GivenChannels() const {
        std::map<std::pair<unsigned, unsigned>, ChannelFacts> all;
        const auto each = [&](const std::string& option, auto&& take) {
            const CLI::Option* op = option.empty() ? nullptr : OptionOf(option);
            if (op == nullptr) return;
            for (const std::string& r : op->results()) {
                const auto eq = r.find('=');
                if (eq == std::string::npos) continue;
                std::string head = r.substr(0, eq);
                unsigned long board = 0;
                if (const auto colon = head.find(':'); colon != std::string::npos) {
                    board = std::strtoul(head.substr(0, colon).c_str(), nullptr, 10);
                    head.erase(0, colon + 1);
                    if (board < 1 || board > 99) continue;
                }
                const unsigned long n = std::strtoul(head.c_str(), nullptr, 10);
                if (n < 1 || n > kChannels) continue;
                take(all[{static_cast<unsigned>(board), static_cast<unsigned>(n)}],
                     r.substr(eq + 1));
            }
        };
        each(channels.name, [](ChannelFacts& c, const std::string& text) { c.name = text; });
        each(channels.unit, [](ChannelFacts& c, const std::string& text) {
            // The unit may hold ':' itself; the numbers are the last parts.
            std::vector<std::string> parts;
            std::size_t from = 0;
            for (;;) {
                const auto colon = text.find(':', from);
                parts.push_back(text.substr(from, colon - from));
                if (colon == std::string::npos) break;
                from = colon + 1;
            }
            c.hasUnit = true;
            c.scale = "1";
            c.offset = "0";
            if (parts.size() >= 3 && IsNumber(parts[parts.size() - 1]) &&
                IsNumber(parts[parts.size() - 2])) {
                c.offset = parts.back();
                parts.pop_back();
                c.scale = parts.back();
                parts.pop_back();
            } else if (parts.size() >= 2 && IsNumber(parts.back())) {
                c.scale = parts.back();
                parts.pop_back();
            }
            std::string unit;
            for (std::size_t k = 0; k < parts.size(); ++k) unit += (k ? ":" : "") + parts[k];
            c.unit = unit;
        });
        return all;
    }
};

MeasurementFile::MeasurementFile(CLI::App& app) : impl_(std::make_unique<Impl>()) {
    impl_->app = &app;
    Impl* impl = impl_.get();
    impl_->config = app.add_option_function<std::string>(
                           "--config", [impl](const std::string& path) { impl->Apply(path); },
                           "A measurement file (TOML) whose keys are this command's long option "
                           "names; the command line's options win over it")
                        ->type_name("FILE.toml");
    app.add_flag("--print-config", impl_->print,
                 "Print the effective configuration as a measurement file and exit, without "
                 "contacting the board");
}

MeasurementFile::~MeasurementFile() = default;

void MeasurementFile::SetKeys(std::vector<ConfigKey> keys, ChannelOptions channels,
                              std::string notes) {
    impl_->keys = std::move(keys);
    impl_->channels = std::move(channels);
    impl_->notes = std::move(notes);
}

bool MeasurementFile::PrintAsked() const {
    return impl_->print;
}

std::string MeasurementFile::Effective() const {
    return impl_->Effective();
}

void MeasurementFile::Apply(const std::string& path) {
    impl_->Apply(path);
}

void MeasurementFile::ApplyText(const std::string& text, const std::string& name) {
    impl_->ApplyText(text, name);
}

}  // namespace korvat::tool
