// Several simulated boards recorded as one instrument into one HDF5 file: the
// layout readers rely on, each board's pulse edges on the common timeline
// where the host says they were, and a board that falls silent or loses
// blocks while the others record on.
#include <gtest/gtest.h>
#include <hdf5.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "hdf5_attributes.h"
#include "run_tool.h"
#include "sim/simulator.h"
#include "support/hdf5_datasets.h"
#include "support/sim_boards.h"

namespace korvat::test {
namespace {

std::int64_t IntAttribute(hid_t on, const char* name) {
    return Scalar<std::int64_t>(on, name, H5T_NATIVE_INT64);
}

// One group's column of channel ch and its time.
struct Trace {
    std::vector<double> time;
    std::vector<float> volts;
};

Trace ReadTrace(hid_t group, unsigned ch) {
    Trace t;
    const auto channels = Dataset<unsigned>(group, "channel", H5T_NATIVE_UINT);
    const auto all = Dataset<float>(group, "volts", H5T_NATIVE_FLOAT);
    t.time = Dataset<double>(group, "time", H5T_NATIVE_DOUBLE);
    std::size_t col = channels.size();
    for (std::size_t k = 0; k < channels.size(); ++k)
        if (channels[k] == ch) col = k;
    EXPECT_LT(col, channels.size()) << "no channel " << ch;
    if (col == channels.size() || channels.empty()) return t;
    for (std::size_t r = 0; r * channels.size() + col < all.size(); ++r)
        t.volts.push_back(all[r * channels.size() + col]);
    return t;
}

// Times of the rising half-height crossings, interpolated between samples.
std::vector<double> RisingEdges(const Trace& t, double level) {
    std::vector<double> out;
    for (std::size_t i = 1; i < t.volts.size() && i < t.time.size(); ++i) {
        const double a = t.volts[i - 1], b = t.volts[i];
        if (std::isnan(a) || std::isnan(b) || !(a < level && b >= level)) continue;
        out.push_back(t.time[i - 1] + (level - a) / (b - a) * (t.time[i] - t.time[i - 1]));
    }
    return out;
}

TEST(ToolInstrument, TwoBoardsShareOneFileAndTheirPulseEdgesLineUpOnTheHostsTime) {
    // Clocks 500 ppm apart behind 2 ms of jitter: the pulse at every whole
    // second of the host's monotonic clock, sampled by both.
    sim::Config fast, slow;
    fast.clock.ppm = 250;
    slow.clock.ppm = -250;
    for (sim::Config* c : {&fast, &slow}) {
        c->clock.jitterMs = 2;
        c->clock.sharedSignal = true;
    }
    SimBoards b({fast, slow});
    Scratch dir;
    const std::string h5 = dir.Path("lab.h5");
    std::vector<std::string> args = {
        "acquire", "--rate",     "2",      "-s",     "3",           "-c", "32", "-c", "2:1,32",
        "--name",  "2:32=pulse", "--note", "shared", "--host-time", "-q", "-o", h5};
    args.insert(args.end(), b.args.begin(), b.args.end());
    // The host's UTC and monotonic clocks, as the tool's sessions anchor them.
    const auto offsetNs = std::chrono::duration_cast<std::chrono::nanoseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count() -
                          std::chrono::duration_cast<std::chrono::nanoseconds>(
                              std::chrono::steady_clock::now().time_since_epoch())
                              .count();
    const ToolRun r = dir.Run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string missed = b.PaceMissed();
    const bool judge = missed.empty();

    const hid_t f = H5Fopen(h5.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    ASSERT_GE(f, 0);
    EXPECT_EQ(IntAttribute(f, "format_version"), 3);
    EXPECT_EQ(IntAttribute(f, "boards"), 2);
    const std::int64_t skew = IntAttribute(f, "start_skew_ns");
    EXPECT_GE(skew, 0);
    EXPECT_LT(skew, 500'000'000);
    EXPECT_EQ(StringsAttribute(f, "board_addresses"),
              (std::vector<std::string>{b.args[1], b.args[3]}));
    EXPECT_EQ(StringsAttribute(f, "notes"), std::vector<std::string>{"shared"});
    const std::string run = StringAttribute(f, "run_id");
    EXPECT_EQ(run.size(), 32u);
    const std::int64_t origin = IntAttribute(f, "time_origin_ns");
    EXPECT_EQ(H5Lexists(f, "volts", H5P_DEFAULT), 0) << "the data is in the groups";

    std::vector<std::vector<double>> edges;
    for (int k = 1; k <= 2; ++k) {
        SCOPED_TRACE(k);
        const std::string name = "board" + std::to_string(k);
        ASSERT_GT(H5Lexists(f, name.c_str(), H5P_DEFAULT), 0);
        const hid_t g = H5Gopen2(f, name.c_str(), H5P_DEFAULT);
        EXPECT_EQ(StringAttribute(g, "board"), b.args[2 * k - 1]);
        EXPECT_EQ(StringAttribute(g, "run_id"), run);
        EXPECT_EQ(IntAttribute(g, "time_origin_ns"), origin);
        if (judge) {
            EXPECT_NEAR(DoubleAttribute(g, "clock_drift_ppm"), k == 1 ? 250 : -250, 150);
        }
        const std::vector<std::string> names =
            k == 1 ? std::vector<std::string>{""} : std::vector<std::string>{"", "pulse"};
        EXPECT_EQ(StringsAttribute(g, "channel_names"), names);
        const auto rounds = Dataset<std::uint64_t>(g, "round", H5T_NATIVE_UINT64);
        EXPECT_EQ(rounds.size(), 300u);
        EXPECT_EQ(Dataset<std::uint8_t>(g, "lost", H5T_NATIVE_UINT8).size(), 300u * k);
        EXPECT_EQ(Dataset<std::int64_t>(g, "receive_time_ns", H5T_NATIVE_INT64).size(), 300u * k);
        const Trace t = ReadTrace(g, 32);
        ASSERT_EQ(t.time.size(), 150'000u);
        ASSERT_EQ(t.volts.size(), t.time.size());
        for (std::size_t i = 1; i < t.time.size(); ++i) ASSERT_GT(t.time[i], t.time[i - 1]) << i;
        if (judge) {
            // The simulated board sends a round as its first sample is taken,
            // so its first time lies near the timeline's zero, give or take
            // the fit's error on a loaded machine (well within the jitter).
            EXPECT_GT(t.time.front(), -2e-3);
            EXPECT_LT(t.time.front(), 0.5);
        }
        // With --host-time each group's UTC times are the same fit's.
        const auto host = Dataset<double>(g, "time_host", H5T_NATIVE_DOUBLE);
        ASSERT_EQ(host.size(), t.time.size());
        for (std::size_t i = 0; i < host.size(); i += 4999)
            EXPECT_NEAR(host[i], static_cast<double>(origin) * 1e-9 + t.time[i], 1e-5) << i;
        edges.push_back(RisingEdges(t, 2.5));
        H5Gclose(g);
    }
    H5Fclose(f);
    if (!judge) GTEST_SKIP() << missed;

    // Every edge where the host's clock put the pulse: near a whole second of
    // the monotonic clock. By receive times alone it would be off by the
    // jitter, up to 2 ms.
    for (std::size_t k = 0; k < 2; ++k) {
        SCOPED_TRACE(k + 1);
        ASSERT_GE(edges[k].size(), 2u);
        for (double e : edges[k]) {
            const double mono = static_cast<double>(origin - offsetNs) + e * 1e9;
            const double off = mono - std::round(mono * 1e-9) * 1e9;
            EXPECT_LT(std::fabs(off), 500'000) << "edge at " << e << " s is " << off << " ns off";
        }
    }
    // And the boards' edges of the same pulse agree.
    for (double e : edges[0])
        for (double o : edges[1])
            if (std::fabs(e - o) < 0.5) {
                EXPECT_LT(std::fabs(e - o), 500e-6) << e << " " << o;
            }
}

TEST(ToolInstrument, ABoardThatStopsOrLosesBlocksLeavesTheOthersWhole) {
    sim::Config steady, dying, lossy;
    dying.stream.dieAt = 8;
    lossy.faults.drop = 0.2;
    SimBoards b({steady, dying, lossy});
    Scratch dir;
    const std::string h5 = dir.Path("three.h5");
    std::vector<std::string> args = {"acquire", "-s",  "1.5", "-c", "1-2",
                                     "--stall", "0.4", "-o",  h5};
    args.insert(args.end(), b.args.begin(), b.args.end());
    const ToolRun r = dir.Run(args);
    EXPECT_EQ(r.code, 3) << r.err;
    EXPECT_NE(r.err.find("board 2 (" + b.args[3] + ") stopped sending after 8 rounds"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.out.find("board 2 of 3: " + b.args[3] + " (stopped sending)"), std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("board 1 of 3: " + b.args[1] + " ("), std::string::npos) << r.out;

    const hid_t f = H5Fopen(h5.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    ASSERT_GE(f, 0);
    EXPECT_EQ(IntAttribute(f, "boards"), 3);
    std::vector<std::size_t> rows, lost;
    for (int k = 1; k <= 3; ++k) {
        const hid_t g = H5Gopen2(f, ("board" + std::to_string(k)).c_str(), H5P_DEFAULT);
        ASSERT_GE(g, 0) << k;
        rows.push_back(Dataset<double>(g, "time", H5T_NATIVE_DOUBLE).size());
        std::size_t n = 0;
        for (std::uint8_t l : Dataset<std::uint8_t>(g, "lost", H5T_NATIVE_UINT8)) n += l;
        lost.push_back(n);
        H5Gclose(g);
    }
    H5Fclose(f);
    // 1.5 s at 10 kS/s: 30 rounds for the boards that kept sending.
    EXPECT_EQ(rows, (std::vector<std::size_t>{15'000, 4'000, 15'000}));
    EXPECT_EQ(lost[0], 0u);
    EXPECT_EQ(lost[1], 0u);
    EXPECT_GT(lost[2], 0u);
}

}  // namespace
}  // namespace korvat::test
