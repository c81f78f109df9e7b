// The module entry: its results, its trace lines and the module record.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "module/entry.h"
#include "module/host.h"

namespace {

using namespace korvat::module;
using korvat::host::ExtensionModule;

// Tests compare these with the captured text in full, newline included, so the entry's wording is
// part of what they check.
const std::wstring kInit = L"Korvat.DLL Initializing!\n";
const std::wstring kTerm = L"Korvat.DLL Terminating!\n";

// What the registration step saw when it was called.
struct Registration {
    int calls = 0;
    // Size of the captured trace at the moment of the call; 1 means one line had been written
    // before registration began.
    std::size_t tracesBefore = 0;
    const ExtensionModule* module = nullptr;
    void* instance = nullptr;
    bool hadLibraries = false;
    // Chosen by the test, not observed: 0 makes Register refuse, any other value lets the real
    // registration run.
    int result = 1;
};

struct Entry : ::testing::Test {
    // Register receives no user pointer, so it reaches the running test through these two statics.
    // They point into the fixture and are valid only while it lives.
    static inline std::vector<std::wstring>* traces = nullptr;
    static inline Registration* seen = nullptr;
    std::vector<std::wstring> lines;
    Registration reg;

    static void Capture(void* user, const wchar_t* text) {
        static_cast<std::vector<std::wstring>*>(user)->emplace_back(text);
    }
    static int Register(ExtensionModule& module, void* instance) {
        ++seen->calls;
        // All observations are made before the real registration is called, so they show the state
        // the entry handed over and not what registration made of it.
        seen->tracesBefore = traces->size();
        seen->module = &module;
        seen->instance = instance;
        seen->hadLibraries = module.libraries != nullptr;
        if (seen->result == 0) return 0;
        return korvat::host::RegisterExtensionModule(module, instance);
    }

    void SetUp() override {
        traces = &lines;
        seen = &reg;
        korvat::host::SetTraceSink(&Capture, &lines);
        SetRegisterHook(&Register);
    }
    // The hook and the sink refer to members of the fixture, so both are removed before those
    // members are destroyed.
    void TearDown() override {
        SetRegisterHook(nullptr);
        korvat::host::SetTraceSink(nullptr, nullptr);
        // The record outlives the single test. A test that attaches must therefore also detach, or
        // it fails here instead of disturbing the next one.
        EXPECT_FALSE(ModuleRecord().registered);
        EXPECT_EQ(ModuleRecord().libraries, nullptr);
    }
};

int LibraryCount(const ExtensionModule& m) {
    int n = 0;
    for (auto* lib = m.libraries; lib != nullptr; lib = lib->next) ++n;
    return n;
}

// A load, accepted or refused by the registration, and the unload the
// loader follows it with: the result, the trace lines and what the module
// record holds after each. The registration sees the load's trace line
// written and no library object yet: one is made only once registered.
TEST_F(Entry, LoadAndUnload) {
    const struct {
        const char* name;
        int registration;
        int attach;
        bool registered;
    } cases[] = {
        {"accepted", 1, 1, true},
        {"accepted again after an unload", 1, 1, true},
        {"refused", 0, 0, false},
    };
    int instance = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        lines.clear();
        reg = Registration{};
        reg.result = c.registration;
        EXPECT_EQ(ModuleEntry(&instance, kProcessAttach, nullptr), c.attach);
        EXPECT_EQ(lines, std::vector<std::wstring>{kInit});
        EXPECT_EQ(reg.calls, 1);
        EXPECT_EQ(reg.tracesBefore, 1u);
        EXPECT_FALSE(reg.hadLibraries);
        EXPECT_EQ(reg.module, &ModuleRecord());
        EXPECT_EQ(reg.instance, &instance);
        const ExtensionModule& m = ModuleRecord();
        EXPECT_EQ(m.registered, c.registered);
        ASSERT_EQ(LibraryCount(m), c.registered ? 1 : 0);
        if (c.registered) {
            EXPECT_EQ(&m.libraries->owner, &m);
            EXPECT_FALSE(m.libraries->system);
        }

        EXPECT_EQ(ModuleEntry(&instance, kProcessDetach, nullptr), 1);
        EXPECT_EQ(lines, (std::vector<std::wstring>{kInit, kTerm}));
        EXPECT_EQ(reg.calls, 1);
        EXPECT_FALSE(m.registered);
        EXPECT_EQ(m.libraries, nullptr);
    }
}

TEST_F(Entry, ThreadAttachAndDetachDoNothing) {
    ASSERT_EQ(ModuleEntry(nullptr, kProcessAttach, nullptr), 1);
    // Kept to show later that the same object is still in place; the count alone would also be 1
    // after a replacement.
    const auto* lib = ModuleRecord().libraries;
    // Drops the attach line, so whatever is captured from here on comes from the thread notices.
    lines.clear();
    for (unsigned long reason : {kThreadAttach, kThreadDetach, kThreadAttach, kThreadDetach}) {
        EXPECT_EQ(ModuleEntry(nullptr, reason, nullptr), 1);
    }
    EXPECT_TRUE(lines.empty());
    EXPECT_EQ(reg.calls, 1);
    EXPECT_TRUE(ModuleRecord().registered);
    EXPECT_EQ(ModuleRecord().libraries, lib);
    EXPECT_EQ(LibraryCount(ModuleRecord()), 1);
    ASSERT_EQ(ModuleEntry(nullptr, kProcessDetach, nullptr), 1);
}

TEST(Trace, TextGoesThroughVerbatim) {
    std::vector<std::wstring> lines;
    korvat::host::SetTraceSink(
        [](void* user, const wchar_t* text) {
            static_cast<std::vector<std::wstring>*>(user)->emplace_back(text);
        },
        &lines);
    // Passed as a format, this text would make a printf-style function fetch arguments that were
    // never supplied. The equality below shows that no conversion took place.
    korvat::host::Trace(L"100% %s %d %n\n");
    korvat::host::SetTraceSink(nullptr, nullptr);
    korvat::host::Trace(L"after\n");  // back to the default: not captured
    EXPECT_EQ(lines, std::vector<std::wstring>{L"100% %s %d %n\n"});
}

// The default trace must not end up in an application's own output.
TEST(Trace, DefaultWritesNothingToTheStandardStreams) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    // Relies on the default sink being in force, which holds in any test order because the other
    // tests here put the null sink back.
    korvat::host::Trace(L"Korvat.DLL Initializing!\n");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

}  // namespace
