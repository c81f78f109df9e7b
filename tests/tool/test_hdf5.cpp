// korvat acquire's HDF5 file, read back through the HDF5 library.
#include <gtest/gtest.h>
#include <hdf5.h>

#include <cmath>
#include <string>
#include <vector>

#include "run_tool.h"
#include "sim/signal.h"

namespace korvat::test {
namespace {

double DoubleAttribute(hid_t f, const char* name) {
    double v = NAN;
    const hid_t a = H5Aopen(f, name, H5P_DEFAULT);
    EXPECT_GE(a, 0) << name;
    H5Aread(a, H5T_NATIVE_DOUBLE, &v);
    H5Aclose(a);
    return v;
}

std::string StringAttribute(hid_t f, const char* name) {
    const hid_t a = H5Aopen(f, name, H5P_DEFAULT);
    EXPECT_GE(a, 0) << name;
    const hid_t t = H5Aget_type(a);
    std::string s(H5Tget_size(t), '\0');
    H5Aread(a, t, s.data());
    H5Tclose(t);
    H5Aclose(a);
    return s.c_str();
}

TEST(ToolHdf5, VoltsTimeAndAttributes) {
    Scratch dir;
    const std::string path = dir.Path("rec.h5");
    const ToolRun r =
        dir.Run({"acquire", "-n", "3", "--range", "2", "-c", "5,1", "-o", path, "-q"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(dir.Files(), std::vector<std::string>{"rec.h5"});

    const hid_t f = H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    ASSERT_GE(f, 0);
    const hid_t d = H5Dopen2(f, "volts", H5P_DEFAULT);
    const hid_t space = H5Dget_space(d);
    hsize_t dims[2] = {};
    ASSERT_EQ(H5Sget_simple_extent_ndims(space), 2);
    H5Sget_simple_extent_dims(space, dims, nullptr);
    EXPECT_EQ(dims[0], 1500u);
    EXPECT_EQ(dims[1], 2u);
    std::vector<float> volts(dims[0] * dims[1]);
    H5Dread(d, H5T_NATIVE_FLOAT, H5S_ALL, H5S_ALL, H5P_DEFAULT, volts.data());
    H5Sclose(space);
    H5Dclose(d);
    const double code = sim::RangeOf(2).scale / 32768;
    for (std::size_t k = 0; k < 1500; k += 11) {
        EXPECT_NEAR(volts[2 * k], sim::SignalVolts(1, 5, 2, 1, k), code) << k;
        EXPECT_NEAR(volts[2 * k + 1], sim::SignalVolts(1, 1, 2, 1, k), code) << k;
    }

    const hid_t t = H5Dopen2(f, "time", H5P_DEFAULT);
    std::vector<double> time(1500);
    H5Dread(t, H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, time.data());
    H5Dclose(t);
    EXPECT_DOUBLE_EQ(time[1234], 1234 / 10000.0);

    EXPECT_EQ(DoubleAttribute(f, "sample_rate_hz"), 10000.0);
    EXPECT_EQ(DoubleAttribute(f, "range_code"), 2.0);
    EXPECT_EQ(DoubleAttribute(f, "range_low_v"), -20.0);
    EXPECT_EQ(DoubleAttribute(f, "range_high_v"), 0.0);
    const std::string start = StringAttribute(f, "start_time");
    EXPECT_EQ(start.size(), 24u) << start;  // 2024-05-01T12:00:00.123Z
    EXPECT_EQ(start.back(), 'Z');
    int channels[2] = {};
    const hid_t a = H5Aopen(f, "channels", H5P_DEFAULT);
    H5Aread(a, H5T_NATIVE_INT, channels);
    H5Aclose(a);
    EXPECT_EQ(channels[0], 5);
    EXPECT_EQ(channels[1], 1);
    H5Fclose(f);
}

}  // namespace
}  // namespace korvat::test
