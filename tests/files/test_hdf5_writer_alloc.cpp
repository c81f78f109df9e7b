// The HDF5 writer's own thread allocates nothing per round once it is under
// way: a replaced operator new counts what the writing thread asks for at
// every compression setting (HDF5's and the compressor's C allocations are
// the benchmark's to count).
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>

#include "files/writer.h"
#include "support/replace_alloc.h"
#include "writer_rounds.h"

namespace korvat::test {
namespace {

thread_local bool t_watched = false;
std::atomic<std::uint64_t> g_allocations{0};

bool Count(std::size_t, bool) {
    if (t_watched) g_allocations.fetch_add(1, std::memory_order_relaxed);
    return true;
}
[[maybe_unused]] const bool g_observing = (ObserveAllocations(&Count), true);

TEST(Hdf5WriterAllocations, NonePerRoundInSteadyState) {
    if (!AllocationsReplaced()) GTEST_SKIP() << "allocator replaced by the sanitizer";
    t_watched = true;
    ::operator delete(::operator new(16));  // the count sees what this thread asks for
    t_watched = false;
    ASSERT_EQ(g_allocations.load(), 1u);
    const std::string path = (std::filesystem::temp_directory_path() /
                              ("korvat-writer-alloc-" + std::to_string(getpid()) + ".h5"))
                                 .string();
    // Past the first use of every chunk buffer (rounds datasets: 256 rounds
    // a chunk), then counted for as long again.
    constexpr std::uint64_t kWarmUp = 1100, kCounted = 1100;
    for (const files::Compression c :
         {files::Compression::kNone, files::Compression::kFast, files::Compression::kBest}) {
        SCOPED_TRACE(static_cast<int>(c));
        files::RecordingInfo info;
        info.channels = {1, 2, 3};
        info.sampleRate = 100000;
        auto w = files::OpenHdf5(path, path, info, c, 2);
        WriterRounds rounds(info.channels.size());
        std::uint64_t r = 0;
        for (; r < kWarmUp; ++r) w->Write(rounds.Make(r));
        g_allocations = 0;
        t_watched = true;
        for (; r < kWarmUp + kCounted; ++r) w->Write(rounds.Make(r));
        t_watched = false;
        EXPECT_EQ(g_allocations.load(), 0u);
        w->Close({});
    }
    std::filesystem::remove(path);
}

}  // namespace
}  // namespace korvat::test
