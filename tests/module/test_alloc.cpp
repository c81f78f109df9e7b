// What the module allocates, seen through the replaced global allocation
// functions (support/replace_alloc.h): the text buffer's size and kind, and
// the paths where no buffer or object can be had.
#include <gtest/gtest.h>

#include <atomic>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "korvat/korvat.h"
#include "module/entry.h"
#include "module/host.h"
#include "support/replace_alloc.h"

namespace {

struct Allocations {
    std::atomic<bool> watching{false};
    std::atomic<bool> fail{false};
    std::atomic<int> count{0};
    std::atomic<std::size_t> lastSize{0};
    std::atomic<bool> lastArray{false};
};
Allocations g_alloc;

bool Observe(std::size_t n, bool array) {
    if (!g_alloc.watching.load()) return true;
    g_alloc.count.fetch_add(1);
    g_alloc.lastSize.store(n);
    g_alloc.lastArray.store(array);
    return !g_alloc.fail.load();
}

// Watches the allocations of one call; fail makes every one of them fail.
template <typename F>
auto Watch(bool fail, F&& call) {
    g_alloc.count.store(0);
    g_alloc.fail.store(fail);
    korvat::test::ObserveAllocations(&Observe);
    g_alloc.watching.store(true);
    auto result = call();
    g_alloc.watching.store(false);
    korvat::test::ObserveAllocations(nullptr);
    g_alloc.fail.store(false);
    return result;
}

}  // namespace

namespace {

using namespace korvat::module;

TEST(TextAllocation, NullAllocatesNothing) {
    auto k = std::make_unique<CKorvat>();
    char* out = Watch(false, [&] { return k->ConvertLPWSTRToLPSTR(nullptr); });
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(g_alloc.count.load(), 0);
}

// One array of converted bytes + 2, whatever the text becomes.
TEST(TextAllocation, OneArrayOfConvertedBytesPlusTwo) {
    const char* old = std::setlocale(LC_ALL, nullptr);
    const std::string saved = old ? old : "C";
    std::setlocale(LC_ALL, "C.UTF-8");  // where there is one, the non-ASCII text grows
    auto k = std::make_unique<CKorvat>();
    for (std::wstring text :
         {std::wstring(L""), std::wstring(L"abc"), std::wstring(L"a\u00E9\u20AC")}) {
        char* out = Watch(false, [&] { return k->ConvertLPWSTRToLPSTR(text.data()); });
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(g_alloc.count.load(), 1);
        EXPECT_TRUE(g_alloc.lastArray.load());
        EXPECT_EQ(g_alloc.lastSize.load(), std::strlen(out) + 2);
        delete[] out;
    }
    std::setlocale(LC_ALL, saved.c_str());
}

TEST(TextAllocation, NoBufferGivesNull) {
    auto k = std::make_unique<CKorvat>();
    wchar_t text[] = L"abc";
    char* out = Watch(true, [&] { return k->ConvertLPWSTRToLPSTR(text); });
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(g_alloc.count.load(), 1);
}

TEST(EntryAllocation, NoObjectStillLoads) {
    korvat::host::SetTraceSink([](void*, const wchar_t*) {}, nullptr);
    const int result = Watch(true, [] { return ModuleEntry(nullptr, kProcessAttach, nullptr); });
    EXPECT_EQ(result, 1);
    EXPECT_EQ(g_alloc.count.load(), 1);  // the one object, no more
    EXPECT_FALSE(g_alloc.lastArray.load());
    EXPECT_TRUE(ModuleRecord().registered);
    EXPECT_EQ(ModuleRecord().libraries, nullptr);
    EXPECT_EQ(ModuleEntry(nullptr, kProcessDetach, nullptr), 1);
    EXPECT_FALSE(ModuleRecord().registered);
    korvat::host::SetTraceSink(nullptr, nullptr);
}

}  // namespace
