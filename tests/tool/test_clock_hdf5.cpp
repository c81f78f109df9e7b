// A recording from a board whose clock runs off: the file says what the
// clock model found, and --host-time gives every sample its UTC time.
#include <gtest/gtest.h>
#include <hdf5.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "run_tool.h"
#include "sim/simulator.h"
#include "support/hdf5_datasets.h"
#include "support/sim_boards.h"

namespace korvat::test {
namespace {

double Attribute(hid_t f, const char* name) {
    double v = NAN;
    const hid_t a = H5Aopen(f, name, H5P_DEFAULT);
    EXPECT_GE(a, 0) << name;
    H5Aread(a, H5T_NATIVE_DOUBLE, &v);
    H5Aclose(a);
    return v;
}

TEST(ToolClock, TheFileCarriesTheBoardsClockAndEachSamplesHostTime) {
    sim::Config cfg;
    cfg.diPeriodMs = 0;
    cfg.clock.ppm = 1000;
    cfg.clock.jitterMs = 1;
    sim::Simulator board(cfg);
    std::string why;
    ASSERT_TRUE(board.Start(&why)) << why;
    const std::string at = board.Address() + ":" + std::to_string(board.Port());
    Scratch dir;
    const std::string h5 = dir.Path("rec.h5"), plain = dir.Path("p.h5");
    const std::vector<std::string> common = {"acquire", "-b", at, "--rate", "2", "-c", "1,2", "-q"};
    auto run = [&](std::vector<std::string> extra) {
        std::vector<std::string> args = common;
        args.insert(args.end(), extra.begin(), extra.end());
        return dir.Run(args);
    };
    ToolRun r = run({"--seconds", "2", "--host-time", "-o", h5});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string missed = PaceMissed(board);
    const bool judge = missed.empty();

    const hid_t f = H5Fopen(h5.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    ASSERT_GE(f, 0);
    // Two seconds behind a millisecond of jitter on a loaded machine.
    if (judge) {
        EXPECT_NEAR(Attribute(f, "clock_drift_ppm"), 1000, 150);
        EXPECT_NEAR(Attribute(f, "clock_rate_hz"), 50'000 * 1.001, 50'000 * 150e-6);
        EXPECT_EQ(Attribute(f, "timer_mark_linear"), 1);
        EXPECT_NEAR(Attribute(f, "timer_mark_rate_hz"), 1e6 * 1.001, 150);
    }
    EXPECT_GT(Attribute(f, "clock_jitter_ns"), 0);
    const auto host = Dataset<double>(f, "time_host", H5T_NATIVE_DOUBLE);
    const auto time = Dataset<double>(f, "time", H5T_NATIVE_DOUBLE);
    const auto received = Dataset<std::int64_t>(f, "receive_time_ns", H5T_NATIVE_INT64);
    H5Fclose(f);
    ASSERT_EQ(host.size(), time.size());
    ASSERT_EQ(received.size() * 500 / 2, host.size());
    for (std::size_t i = 1; i < host.size(); ++i) ASSERT_GT(host[i], host[i - 1]) << i;
    // Rows a round apart are a round of the board's clock apart, give or take the fit.
    if (judge) {
        EXPECT_NEAR(host[host.size() - 1] - host[0], (host.size() - 1) / (50'000 * 1.001), 2e-4);
    }
    // A round's first row: its block's least-delayed arrival, never after
    // the block came by more than the fit's error.
    for (std::size_t round = 0; round < received.size() / 2; round += 7) {
        const double arrived = static_cast<double>(received[2 * round]) * 1e-9;
        EXPECT_LT(host[round * 500], arrived + 1e-3) << round;
        if (judge) {
            EXPECT_GT(host[round * 500], arrived - 0.05) << round;
        }
    }

    // Without the option, no time_host; CSV has no room for it.
    r = run({"--frames", "4", "-o", plain});
    ASSERT_EQ(r.status, 0) << r.err;
    const hid_t p = H5Fopen(plain.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    EXPECT_EQ(H5Lexists(p, "time_host", H5P_DEFAULT), 0);
    H5Fclose(p);
    r = run({"--frames", "4", "--host-time", "-o", dir.Path("x.csv")});
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.err.find("--host-time"), std::string::npos) << r.err;
    if (!judge) GTEST_SKIP() << missed;
}

}  // namespace
}  // namespace korvat::test
