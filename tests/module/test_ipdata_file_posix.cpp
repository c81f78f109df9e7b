// The record file where a save fails half-way or saves overlap: forked
// children with their own limits, threads in two processes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "module/ipdata_file.h"
#include "temp_dir.h"

namespace {

using korvat::module::kRecordSize;
using korvat::module::LoadRecord;
using korvat::module::SaveRecord;
using korvat::test::Bytes;
using korvat::test::Pattern;
using korvat::test::ReadFile;
using korvat::test::TempDir;
using korvat::test::WriteFile;

using Record = unsigned char[kRecordSize];

Bytes AsBytes(const Record& r) {
    return Bytes(r, r + kRecordSize);
}

// Runs body in a forked child; returns its exit status, or -1 if it did not exit.
int InChild(const std::function<int()>& body) {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(body());
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// A write that runs into the file-size limit fails for root as well; with
// SIGXFSZ ignored the write reports the failure instead of ending the process.
TEST(RecordFilePosix, ShortWriteLeavesTheOldFileIntact) {
    TempDir dir;
    const std::string path = dir / "ip.dat";
    const Bytes old = Pattern(0x70, 20);
    WriteFile(path, old);
    Record mine;
    std::memcpy(mine, Pattern(0x10, kRecordSize).data(), kRecordSize);

    for (rlim_t limit : {rlim_t{0}, rlim_t{5}, rlim_t{kRecordSize - 1}}) {
        SCOPED_TRACE(limit);
        const int status = InChild([&] {
            if (::signal(SIGXFSZ, SIG_IGN) == SIG_ERR) return 10;
            const rlimit r{limit, limit};
            if (::setrlimit(RLIMIT_FSIZE, &r) != 0) return 11;
            return SaveRecord(path.c_str(), mine);
        });
        EXPECT_EQ(status, 0) << "1: the save claimed success; 10, 11: child set-up failed";
        EXPECT_EQ(ReadFile(path), old);
        EXPECT_EQ(dir.Names(), std::vector<std::string>{"ip.dat"});
    }
}

// Saves and loads overlapping on one path, from threads of two processes
// (whose counters start alike after the fork): every save succeeds, every
// load after the first save sees one whole record, and only the file remains.
TEST(RecordFilePosix, OverlappingSavesInTwoProcesses) {
    TempDir dir;
    const std::string path = dir / "ip.dat";
    constexpr int kSaves = 300;
    constexpr int kThreads = 2;

    // The record a thread saves: its process and thread in the first byte.
    auto saveMany = [&](unsigned char proc) {
        std::atomic<int> failed{0};
        std::vector<std::thread> threads;
        threads.reserve(kThreads);
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                Record r;
                std::memset(r, static_cast<unsigned char>(proc * 16 + t), kRecordSize);
                for (int i = 0; i < kSaves; ++i)
                    if (SaveRecord(path.c_str(), r) != 1) failed.fetch_add(1);
            });
        for (auto& th : threads) th.join();
        return failed.load();
    };
    auto isWhole = [](const Bytes& b) {
        if (b.size() != kRecordSize) return false;
        for (unsigned char c : b)
            if (c != b[0]) return false;
        const unsigned proc = b[0] / 16, thread = b[0] % 16;
        return (proc == 1 || proc == 2) && thread < kThreads;
    };

    // A first record, so that every load has something to find.
    Record first;
    std::memset(first, 0x10, kRecordSize);
    ASSERT_EQ(SaveRecord(path.c_str(), first), 1);

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) ::_exit(std::min(saveMany(2), 255));

    std::atomic<bool> saving{true};
    std::atomic<int> badLoads{0};
    std::thread loader([&] {
        while (saving.load()) {
            Record r;
            if (LoadRecord(path.c_str(), r) != 1 || !isWhole(AsBytes(r))) badLoads.fetch_add(1);
        }
    });
    const int failedHere = saveMany(1);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    saving.store(false);
    loader.join();

    EXPECT_EQ(failedHere, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "saves that failed in the child";
    EXPECT_EQ(badLoads.load(), 0);
    EXPECT_TRUE(isWhole(ReadFile(path)));
    EXPECT_EQ(dir.Names(), std::vector<std::string>{"ip.dat"});
}

}  // namespace
