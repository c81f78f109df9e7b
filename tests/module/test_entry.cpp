// The module entry: its steps in order, its results and its trace lines.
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

TEST_F(Entry, AttachTracesRegistersThenMakesTheLibraryObject) {
    int instance = 0;
    // Twice: a detach leaves the record as it was at load.
    for (int cycle = 0; cycle < 2; ++cycle) {
        SCOPED_TRACE(cycle);
        lines.clear();
        // Puts the call count back to 0 and result back to 1, so the second cycle is judged by the
        // same numbers as the first.
        reg = Registration{};
        ASSERT_EQ(ModuleEntry(&instance, kProcessAttach, nullptr), 1);
        EXPECT_EQ(lines, std::vector<std::wstring>{kInit});
        EXPECT_EQ(reg.calls, 1);
        EXPECT_EQ(reg.tracesBefore, 1u);  // the trace came first
        EXPECT_EQ(reg.module, &ModuleRecord());
        EXPECT_EQ(reg.instance, &instance);
        EXPECT_FALSE(reg.hadLibraries);  // the object comes after registration
        const ExtensionModule& m = ModuleRecord();
        EXPECT_TRUE(m.registered);
        // Has to be an ASSERT: with an empty list the next checks would dereference a null
        // pointer.
        ASSERT_EQ(LibraryCount(m), 1);
        EXPECT_EQ(&m.libraries->owner, &m);
        EXPECT_FALSE(m.libraries->system);

        ASSERT_EQ(ModuleEntry(&instance, kProcessDetach, nullptr), 1);
        // The lines were not cleared after the attach, so both appear, in order. The extra
        // parentheses keep the comma inside the braces from splitting the macro's arguments.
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

// The loader answers a refused attach with a detach: both lines, no object.
TEST_F(Entry, RefusedRegistrationRefusesTheLoad) {
    reg.result = 0;
    EXPECT_EQ(ModuleEntry(nullptr, kProcessAttach, nullptr), 0);
    EXPECT_EQ(lines, std::vector<std::wstring>{kInit});
    EXPECT_EQ(reg.calls, 1);
    EXPECT_FALSE(ModuleRecord().registered);
    EXPECT_EQ(ModuleRecord().libraries, nullptr);

    // The detach succeeds and writes its line even though nothing was registered, so the entry
    // must cope with an empty record here.
    EXPECT_EQ(ModuleEntry(nullptr, kProcessDetach, nullptr), 1);
    EXPECT_EQ(lines, (std::vector<std::wstring>{kInit, kTerm}));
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
