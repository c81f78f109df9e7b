// Two texts compared line by line: the failure names the first line that
// differs (GoogleTest's own diff of whole strings grows with the square of
// their size).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace korvat::test {

inline ::testing::AssertionResult SameText(const std::string& got, const std::string& want) {
    if (got == want) return ::testing::AssertionSuccess();
    std::size_t line = 1, at = 0;
    const std::size_t n = std::min(got.size(), want.size());
    while (at < n && got[at] == want[at]) {
        if (got[at] == '\n') ++line;
        ++at;
    }
    const auto lineAt = [](const std::string& s, std::size_t from) {
        const std::size_t begin = s.rfind('\n', from == 0 ? 0 : from - 1);
        const std::size_t b = begin == std::string::npos || from == 0 ? 0 : begin + 1;
        const std::size_t e = s.find('\n', b);
        return s.substr(b,
                        std::min<std::size_t>(e == std::string::npos ? s.size() - b : e - b, 300));
    };
    return ::testing::AssertionFailure()
           << "texts of " << got.size() << " and " << want.size() << " bytes differ at line "
           << line << ":\n  got:  " << (at < got.size() ? lineAt(got, at) : "(end)")
           << "\n  want: " << (at < want.size() ? lineAt(want, at) : "(end)");
}

}  // namespace korvat::test
