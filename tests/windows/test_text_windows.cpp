// ConvertLPWSTRToLPSTR against the ANSI code page the process runs with. The
// suite runs once under a single-byte code page (1252) and once under a
// double-byte one (932); the cases of the other code page are skipped.
// KORVAT_EXPECT_ACP names the code page a run is meant to have.
#include <gtest/gtest.h>
#include <malloc.h>
#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "korvat/korvat.h"

namespace {

struct Case {
    unsigned codePage;
    const wchar_t* text;
    std::vector<unsigned char>
        bytes;  // without the two zero bytes; 0 stands for the default character
};

unsigned char DefaultChar() {
    CPINFO info{};
    EXPECT_TRUE(::GetCPInfo(CP_ACP, &info));
    return info.DefaultChar[0];
}

const Case kCases[] = {
    {1252, L"abc", {'a', 'b', 'c'}},
    {1252, L"", {}},
    {1252, L"a\u20ACb", {'a', 0x80, 'b'}},  // the euro sign has a byte of its own in 1252
    {1252, L"x\u4E00", {'x', 0}},           // no CJK in 1252, and no best fit either
    {932, L"abc", {'a', 'b', 'c'}},
    {932, L"", {}},
    {932, L"a\u3042", {'a', 0x82, 0xA0}},  // hiragana a: two bytes
    {932, L"\u0E01", {0}},                 // no Thai in 932
};

TEST(AnsiCodePage, IsTheOneThisRunIsFor) {
    const char* expected = std::getenv("KORVAT_EXPECT_ACP");
    if (expected == nullptr) GTEST_SKIP() << "KORVAT_EXPECT_ACP not set";
    EXPECT_EQ(::GetACP(), std::strtoul(expected, nullptr, 10));
}

class AnsiText : public ::testing::TestWithParam<Case> {};

TEST_P(AnsiText, ConvertsToTheCodePageWithTwoZeroBytes) {
    const Case& c = GetParam();
    if (::GetACP() != c.codePage) GTEST_SKIP() << "process runs code page " << ::GetACP();
    std::vector<unsigned char> expected = c.bytes;
    for (auto& b : expected)
        if (b == 0) b = DefaultChar();
    expected.insert(expected.end(), {0, 0});

    auto k = std::make_unique<CKorvat>();
    std::wstring text = c.text;
    std::unique_ptr<char[]> out(k->ConvertLPWSTRToLPSTR(text.data()));
    ASSERT_NE(out, nullptr);
    // new[] of char comes straight from the C run time's heap here, which
    // knows the size it handed out.
    ASSERT_EQ(::_msize(out.get()), expected.size());
    EXPECT_EQ(std::vector<unsigned char>(out.get(), out.get() + expected.size()), expected);
    EXPECT_EQ(text, c.text);  // the input is left alone
}

INSTANTIATE_TEST_SUITE_P(CodePages, AnsiText, ::testing::ValuesIn(kCases));

}  // namespace
