#include "tool/parse_errors.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <regex>

namespace korvat::tool {

namespace {

std::size_t EditDistance(const std::string& a, const std::string& b) {
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1])});
            diagonal = above;
        }
    }
    return row[b.size()];
}

bool LooksLikeOption(const std::string& word) {
    // "-1" and "-0.5" are values, "-" standard output.
    return word.size() > 1 && word[0] == '-' &&
           std::isdigit(static_cast<unsigned char>(word[1])) == 0 && word[1] != '.';
}

}  // namespace

namespace {
std::string Unknown(const std::string& word, const std::string& path,
                    const std::vector<std::string>& names) {
    const std::string what = "unknown option " + word + " for " + path;
    // Any one letter is near any other: only long names are suggested.
    const std::string near = word.size() > 2 ? Nearest(word, names) : "";
    return what +
           (near.empty() ? " (" + path + " --help lists them)" : ": did you mean " + near + "?");
}
}  // namespace

std::string Nearest(const std::string& typed, const std::vector<std::string>& names) {
    std::string best;
    std::size_t bestDistance = 0;
    std::vector<std::string> extending;
    for (const auto& n : names) {
        const std::size_t d = EditDistance(typed, n);
        if (best.empty() || d < bestDistance) {
            best = n;
            bestDistance = d;
        }
        if (n.rfind(typed, 0) == 0) extending.push_back(n);
    }
    // Two edits in a long name, one in a short one.
    const std::size_t near = typed.size() > 6 ? 2 : 1;
    if (!best.empty() && bestDistance <= near) return best;
    if (extending.empty() || typed.size() <= 3) return "";
    // One name that the others extend (--compress, --compress-threads) is
    // still the one meant.
    const auto shortest = *std::min_element(
        extending.begin(), extending.end(),
        [](const std::string& a, const std::string& b) { return a.size() < b.size(); });
    const bool allExtendIt = std::all_of(extending.begin(), extending.end(),
                                         [&](const auto& n) { return n.rfind(shortest, 0) == 0; });
    return allExtendIt ? shortest : "";
}

std::string UnknownOption(const CLI::App& app, int argc, const char* const* argv) {
    // The command the line got to, and those whose options it takes too.
    std::vector<const CLI::App*> chain{&app};
    std::string path = app.get_name();
    for (;;) {
        const auto parsed =
            chain.back()->get_subcommands([](const CLI::App* s) { return s->parsed(); });
        if (parsed.empty()) break;
        chain.push_back(parsed.front());
        path += " " + parsed.front()->get_name();
    }
    std::vector<const CLI::App*> own;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        own.push_back(*it);
        if (!(*it)->get_fallthrough()) break;
    }
    std::vector<std::string> names;
    std::vector<std::string> shortNames;
    for (const auto* cmd : own)
        for (const auto* o : cmd->get_options()) {
            for (const auto& l : o->get_lnames()) names.push_back("--" + l);
            for (const auto& s : o->get_snames()) shortNames.push_back("-" + s);
        }
    for (int i = 1; i < argc; ++i) {
        std::string word = argv[i];
        if (word == "--") break;
        if (!LooksLikeOption(word)) continue;
        // Short flags may come together (-qn 3): the first letter says.
        word.resize(word.rfind("--", 0) == 0 ? std::min(word.find('='), word.size()) : 2);
        if (std::find(names.begin(), names.end(), word) == names.end() &&
            std::find(shortNames.begin(), shortNames.end(), word) == shortNames.end())
            return Unknown(word, path, names);
    }
    return "";
}

std::string PlainParseError(const std::string& what) {
    static const std::regex range(R"(Value (\S+) not in range (\S+) to (\S+))");
    static const std::regex convert(R"(Could not convert: (\S+) = (.*))");
    static const std::regex missing(R"((\S+): \d+ required ([A-Z]+)\S* missing)");
    std::smatch m;
    if (std::regex_search(what, m, missing))
        return m.prefix().str() + m[1].str() + " needs a value (" + m[2].str() + ")";
    if (std::regex_search(what, m, convert))
        return m.prefix().str() + m[1].str() + ": '" + m[2].str() + "' is not a number it takes";
    std::string out;
    auto from = what.cbegin();
    while (std::regex_search(from, what.cend(), m, range)) {
        const double low = std::strtod(m[2].str().c_str(), nullptr);
        const double high = std::strtod(m[3].str().c_str(), nullptr);
        char a[32], b[32];
        std::snprintf(a, sizeof a, "%.15g", low);
        std::snprintf(b, sizeof b, "%.15g", high);
        std::string said = m[1].str() + " is ";
        if (high < 1e300)
            said += std::string("not from ") + a + " to " + b;
        else if (low < 1e-300)  // 0 or CLI::PositiveNumber's least double, both shown as 0
            said += std::strtod(m[1].str().c_str(), nullptr) < 0 ? "negative" : "not positive";
        else
            said += std::string("below ") + a;
        out += m.prefix().str() + said;
        from = m.suffix().first;
    }
    return out + std::string(from, what.cend());
}

}  // namespace korvat::tool
