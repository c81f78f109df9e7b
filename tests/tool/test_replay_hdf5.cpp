// korvat sim --replay of HDF5 recordings: recording the replay gives the same
// volts, bit for bit, lost blocks where they were.
#include <gtest/gtest.h>
#include <hdf5.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "replay_support.h"

namespace korvat::test {
namespace {

// Every value of the recording's volts dataset.
std::vector<float> Volts(const std::string& path) {
    std::vector<float> v;
    const hid_t f = H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    EXPECT_GE(f, 0) << path;
    if (f < 0) return v;
    const hid_t d = H5Dopen2(f, "volts", H5P_DEFAULT);
    const hid_t s = H5Dget_space(d);
    v.resize(static_cast<std::size_t>(H5Sget_simple_extent_npoints(s)));
    EXPECT_GE(H5Dread(d, H5T_NATIVE_FLOAT, H5S_ALL, H5S_ALL, H5P_DEFAULT, v.data()), 0);
    H5Sclose(s);
    H5Dclose(d);
    H5Fclose(f);
    return v;
}

TEST(ToolReplayHdf5, AnHdf5RecordingReplayedIsRecordedBitForBit) {
    for (unsigned range = 0; range < 3; ++range) {
        SCOPED_TRACE(testing::Message() << "range " << range);
        Scratch dir;
        const std::string first = dir.Path("first.h5"), again = dir.Path("again.h5");
        ToolRun r = RecordFromSim(dir, StallingBoard(), range, first);
        ASSERT_EQ(r.status, 0) << r.err;
        const std::vector<float> want = Volts(first);
        ASSERT_EQ(want.size(), 12u * 500 * 32);
        std::size_t lost = 0;
        for (float v : want) lost += std::isnan(v);
        ASSERT_GT(lost, 0u) << "the first recording lost nothing";

        // The range comes from the file.
        r = RecordFromSim(dir, {"--replay", first}, range, again);
        ASSERT_EQ(r.status, 0) << r.err;
        const std::vector<float> got = Volts(again);
        ASSERT_EQ(got.size(), want.size());
        EXPECT_EQ(std::memcmp(got.data(), want.data(), want.size() * sizeof(float)), 0);
    }
}

}  // namespace
}  // namespace korvat::test
