// A triggered capture as HDF5: the window's rows, time 0 at the trigger
// sample, the per-round datasets over every round the window touches, the
// trigger's attributes; and no replay of it.
#include <gtest/gtest.h>
#include <hdf5.h>

#include <cstdint>
#include <string>
#include <vector>

#include "hdf5_attributes.h"
#include "run_tool.h"
#include "support/hdf5_datasets.h"

namespace korvat::test {
namespace {

TEST(ToolTriggerHdf5, TheWindowAndItsRounds) {
    Scratch dir;
    // 123 samples before the trigger and 456 from it: the window starts and
    // ends inside rounds.
    const ToolRun r = dir.Run({"acquire", "-q", "--trigger", "5:either:0", "--pre", "0.0123", "-s",
                               "0.0456", "-c", "5,1", "-o", dir.Path("ev.h5")});
    ASSERT_EQ(r.code, 0) << r.err;
    const hid_t f = H5Fopen(dir.Path("ev.h5").c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    ASSERT_GE(f, 0);
    const auto at = Scalar<std::uint64_t>(f, "trigger_sample", H5T_NATIVE_UINT64);
    const std::uint64_t first = at - 123, last = at + 455;
    const auto time = Dataset<double>(f, "time", H5T_NATIVE_DOUBLE);
    ASSERT_EQ(time.size(), 579u);
    EXPECT_EQ(time[123], 0.0);
    EXPECT_DOUBLE_EQ(time[0], -123 / 10000.0);
    EXPECT_EQ(Dataset<float>(f, "volts", H5T_NATIVE_FLOAT).size(), 579u * 2);
    const auto rounds = Dataset<std::uint64_t>(f, "round", H5T_NATIVE_UINT64);
    std::vector<std::uint64_t> touched;
    for (std::uint64_t k = first / 500; k <= last / 500; ++k) touched.push_back(k);
    EXPECT_EQ(rounds, touched);
    EXPECT_EQ(Dataset<std::uint8_t>(f, "lost", H5T_NATIVE_UINT8).size(), touched.size() * 2);
    EXPECT_EQ(Dataset<std::uint32_t>(f, "pkg_count", H5T_NATIVE_UINT32).size(), touched.size());
    EXPECT_EQ(Scalar<std::int64_t>(f, "first_sample_offset", H5T_NATIVE_INT64),
              static_cast<std::int64_t>(first % 500));
    EXPECT_EQ(Scalar<std::int64_t>(f, "trigger_channel", H5T_NATIVE_INT64), 5);
    EXPECT_EQ(StringAttribute(f, "trigger_edge"), "either");
    EXPECT_EQ(Scalar<double>(f, "trigger_level_v", H5T_NATIVE_DOUBLE), 0.0);
    EXPECT_EQ(Scalar<double>(f, "pre_trigger_s", H5T_NATIVE_DOUBLE), 0.0123);
    const auto start = Scalar<std::int64_t>(f, "start_time_ns", H5T_NATIVE_INT64);
    EXPECT_EQ(Scalar<std::int64_t>(f, "trigger_time_ns", H5T_NATIVE_INT64),
              start + static_cast<std::int64_t>(at) * 100000);
    H5Fclose(f);

    const ToolRun replay = dir.Run({"sim", "--replay", dir.Path("ev.h5"), "--seconds", "0.1"});
    EXPECT_EQ(replay.code, 1);
    EXPECT_NE(replay.err.find("is a triggered capture"), std::string::npos) << replay.err;
}

}  // namespace
}  // namespace korvat::test
