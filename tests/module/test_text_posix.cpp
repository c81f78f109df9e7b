// Wide text to the C locale's multibyte text, under a UTF-8 locale and under
// the plain C locale.
#include <gtest/gtest.h>

#include <clocale>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "korvat/korvat.h"

namespace {

// Sets the C locale for the scope of a test and puts the old one back.
class LocaleScope {
  public:
    explicit LocaleScope(const char* name) : old_(std::setlocale(LC_ALL, nullptr)) {
        ok_ = std::setlocale(LC_ALL, name) != nullptr;
    }
    ~LocaleScope() { std::setlocale(LC_ALL, old_.c_str()); }
    LocaleScope(const LocaleScope&) = delete;
    LocaleScope& operator=(const LocaleScope&) = delete;
    bool Ok() const { return ok_; }

  private:
    std::string old_;
    bool ok_ = false;
};

struct Case {
    const char* name;
    const char* locale;
    std::wstring text;
    std::vector<unsigned char> bytes;  // without the two zero bytes
};

const Case kCases[] = {
    {"C_empty", "C", L"", {}},
    {"C_ascii", "C", L"abc", {'a', 'b', 'c'}},
    {"C_latin", "C", L"a\u00E9b", {'a', '?', 'b'}},  // nothing beyond ASCII in C
    {"C_beyond", "C", L"\U0001F600\u20AC", {'?', '?'}},
    {"Utf8_empty", "C.UTF-8", L"", {}},
    {"Utf8_ascii", "C.UTF-8", L"abc", {'a', 'b', 'c'}},
    {"Utf8_latin", "C.UTF-8", L"a\u00E9b", {'a', 0xC3, 0xA9, 'b'}},
    {"Utf8_euro", "C.UTF-8", L"\u20AC", {0xE2, 0x82, 0xAC}},
    {"Utf8_astral", "C.UTF-8", L"\U0001F600", {0xF0, 0x9F, 0x98, 0x80}},
    {"Utf8_lone_surrogate", "C.UTF-8", std::wstring{L'x', wchar_t{0xD800}, L'y'}, {'x', '?', 'y'}},
};
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

class Text : public ::testing::TestWithParam<Case> {};

TEST_P(Text, ConvertsWithTwoZeroBytesAfter) {
    const Case& c = GetParam();
    LocaleScope locale(c.locale);
    ASSERT_TRUE(locale.Ok()) << c.locale;
    auto k = std::make_unique<CKorvat>();
    std::wstring text = c.text;

    std::unique_ptr<char[]> out(k->ConvertLPWSTRToLPSTR(text.data()));
    ASSERT_NE(out, nullptr);
    std::vector<unsigned char> expected = c.bytes;
    expected.insert(expected.end(), {0, 0});
    // Reads N + 2 bytes: a shorter buffer shows under the address sanitizer.
    const auto* p = reinterpret_cast<const unsigned char*>(out.get());
    EXPECT_EQ(std::vector<unsigned char>(p, p + expected.size()), expected);
    EXPECT_EQ(text, c.text);  // not modified
}

INSTANTIATE_TEST_SUITE_P(Locales, Text, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
