// The HDF5 writer read back through the HDF5 library, value by value: chunks
// compressed on the pool (any number of threads) and stored whole, the last
// one padded and cut off by the extent, under HDF5's own shuffle and deflate
// filters.
#include <gtest/gtest.h>
#include <hdf5.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "files/writer.h"
#include "support/hdf5_datasets.h"
#include "writer_rounds.h"

namespace korvat::test {
namespace {

using files::Compression;

TEST(Hdf5Writer, EveryRowReadsBackAtEveryLevelAndThreadCount) {
    const struct {
        Compression compression;
        unsigned threads;  // 0: from the cores
        std::size_t columns;
        std::uint64_t rounds;
        int filters, level;
    } cases[] = {
        {Compression::kNone, 0, 3, 0, 0, -1},    // nothing came
        {Compression::kNone, 0, 1, 1, 0, -1},    // less than a chunk
        {Compression::kNone, 0, 32, 9, 0, -1},   // chunks and a part
        {Compression::kFast, 1, 3, 4, 2, 1},     // exactly one volts chunk
        {Compression::kFast, 3, 5, 9, 2, 1},     // chunks and a part
        {Compression::kFast, 0, 2, 0, 2, 1},     // nothing came
        {Compression::kBest, 2, 3, 513, 2, 6},   // round datasets: two chunks and a part
        {Compression::kBest, 64, 32, 11, 2, 6},  // more threads than chunks
    };
    const std::string path = (std::filesystem::temp_directory_path() /
                              ("korvat-writer-" + std::to_string(getpid()) + ".h5"))
                                 .string();
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "compression " << static_cast<int>(c.compression) << ", threads "
                     << c.threads << ", columns " << c.columns << ", rounds " << c.rounds);
        files::RecordingInfo info;
        for (unsigned k = 1; k <= c.columns; ++k) info.channels.push_back(k);
        info.sampleRate = 1000;
        info.board = "test";
        {
            auto w = files::OpenHdf5(path, path, info, c.compression, c.threads);
            WriterRounds rounds(c.columns);
            for (std::uint64_t r = 0; r < c.rounds; ++r) w->Write(rounds.Make(r));
            w->Close({});
        }
        const hid_t f = H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
        ASSERT_GE(f, 0);
        const std::size_t cols = c.columns;
        const hsize_t rows = c.rounds * acquire::kSamplesPerBlock;
        std::vector<hsize_t> dims;
        const auto volts = Dataset<float>(f, "volts", H5T_NATIVE_FLOAT, &dims);
        EXPECT_EQ(dims, (std::vector<hsize_t>{rows, cols}));
        const auto time = Dataset<double>(f, "time", H5T_NATIVE_DOUBLE, &dims);
        EXPECT_EQ(dims, std::vector<hsize_t>{rows});
        const auto lost = Dataset<std::uint8_t>(f, "lost", H5T_NATIVE_UINT8, &dims);
        EXPECT_EQ(dims, (std::vector<hsize_t>{c.rounds, cols}));
        const auto received = Dataset<std::int64_t>(f, "receive_time_ns", H5T_NATIVE_INT64, &dims);
        EXPECT_EQ(dims, (std::vector<hsize_t>{c.rounds, cols}));
        const auto counts = Dataset<std::uint32_t>(f, "pkg_count", H5T_NATIVE_UINT32, &dims);
        EXPECT_EQ(dims, std::vector<hsize_t>{c.rounds});
        const auto marks = Dataset<std::uint32_t>(f, "timer_mark", H5T_NATIVE_UINT32, &dims);
        EXPECT_EQ(dims, std::vector<hsize_t>{c.rounds});
        const auto index = Dataset<std::uint64_t>(f, "round", H5T_NATIVE_UINT64, &dims);
        EXPECT_EQ(dims, std::vector<hsize_t>{c.rounds});
        for (const char* d :
             {"volts", "time", "lost", "receive_time_ns", "pkg_count", "timer_mark", "round"})
            EXPECT_EQ(Filters(f, d), std::make_pair(c.filters, c.level)) << d;
        H5Fclose(f);
        ASSERT_EQ(volts.size(), rows * cols);
        ASSERT_EQ(time.size(), rows);
        ASSERT_EQ(lost.size(), c.rounds * cols);
        ASSERT_EQ(counts.size(), c.rounds);
        ASSERT_EQ(index.size(), c.rounds);
        for (std::uint64_t r = 0; r < c.rounds; ++r) {
            EXPECT_EQ(counts[r], r);
            EXPECT_EQ(index[r], r);
            EXPECT_EQ(marks[r], r * 7);
            for (std::size_t k = 0; k < cols; ++k) {
                const bool missing = WriterRounds::Missing(r, k, cols);
                ASSERT_EQ(lost[r * cols + k], missing ? 1 : 0) << "round " << r << " column " << k;
                ASSERT_EQ(received[r * cols + k],
                          missing ? 0 : static_cast<std::int64_t>(r * 1000 + k + 1));
                for (unsigned s = 0; s < acquire::kSamplesPerBlock; ++s) {
                    const float v = volts[(r * acquire::kSamplesPerBlock + s) * cols + k];
                    if (missing)
                        ASSERT_TRUE(std::isnan(v)) << "round " << r << " row " << s;
                    else
                        ASSERT_EQ(v, WriterRounds::Value(r, s, k))
                            << "round " << r << " row " << s << " column " << k;
                }
            }
        }
        for (std::size_t k = 0; k < rows; ++k)
            ASSERT_EQ(time[k], static_cast<double>(k) / 1000) << "row " << k;
    }
    std::filesystem::remove(path);
}

}  // namespace
}  // namespace korvat::test
