// Loading and unloading the shared library runs its entry, which traces to
// no sink by default: an application's own output stays its own.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "temp_dir.h"

namespace {

using korvat::test::ReadFile;
using korvat::test::TempDir;

TEST(SharedLibrary, LoadAndUnloadWriteNothingToTheStandardStreams) {
    TempDir dir;
    const std::string out = dir / "out.txt";
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0 || ::dup2(fd, 1) < 0 || ::dup2(fd, 2) < 0) ::_exit(10);
        void* lib = ::dlopen(KORVAT_SHARED_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        if (lib == nullptr) {
            // Not standard output: the parent tells this apart from a trace.
            const char* why = ::dlerror();
            (void)!::write(fd, why, std::strlen(why));
            ::_exit(11);
        }
        ::_exit(::dlclose(lib) == 0 ? 0 : 12);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    const auto bytes = ReadFile(out);
    const std::string text(bytes.begin(), bytes.end());
    EXPECT_EQ(WEXITSTATUS(status), 0) << text;
    EXPECT_EQ(text, "");
}

}  // namespace
