/*
 * Splits pattern and subject at the dots and compares them token by token, so that a wildcard
 * stands for whole tokens only.
 */
#include "publish/subject_match.h"

#include <vector>

namespace korvat::publish {

namespace {
std::vector<std::string> Tokens(const std::string& s) {
    std::vector<std::string> out(1);
    for (char c : s) {
        if (c == '.')
            out.emplace_back();
        else
            out.back() += c;
    }
    return out;
}
}  // namespace

bool SubjectMatches(const std::string& pattern, const std::string& subject) {
    const std::vector<std::string> p = Tokens(pattern), s = Tokens(subject);
    for (std::size_t k = 0; k < p.size(); ++k) {
        // At least one token must be left: "a.>" matches "a.b" but not "a".
        if (p[k] == ">") return k < s.size();
        if (k >= s.size() || (p[k] != "*" && p[k] != s[k])) return false;
    }
    return p.size() == s.size();
}

}  // namespace korvat::publish
