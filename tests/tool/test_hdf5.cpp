// korvat acquire's HDF5 file, read back through the HDF5 library.
#include <gtest/gtest.h>
#include <hdf5.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "hdf5_attributes.h"
#include "korvat/korvat_version.h"
#include "run_tool.h"
#include "sim/signal.h"
#include "support/hdf5_datasets.h"

namespace korvat::test {
namespace {

// Records with the tool's simulated board, then opens the files through the HDF5 C library and
// compares them with what the board's signal function gives for the same channel, range and sample
// index. Small helpers read attributes, whole datasets and filter settings, and each closes the
// handles it opens; the tests open and close the files. Further tests join segments back into one
// recording, kill a recording midway and look for the compression warning. The polling helper
// returns as soon as its condition holds and otherwise gives up with false.
bool WaitUntil(const std::function<bool()>& cond) {
    // 4000 waits of 5 ms make at least 20 seconds, plus the time the condition itself takes.
    for (int k = 0; k < 4000; ++k) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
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
    // 3 rounds of 500 samples give 1500 rows, with one column for each of the two channels.
    EXPECT_EQ(dims[0], 1500u);
    EXPECT_EQ(dims[1], 2u);
    std::vector<float> volts(dims[0] * dims[1]);
    H5Dread(d, H5T_NATIVE_FLOAT, H5S_ALL, H5S_ALL, H5P_DEFAULT, volts.data());
    H5Sclose(space);
    H5Dclose(d);
    // The tolerance is one step of the range's scale divided into 32768, since a recorded value
    // can be off by the rounding to such a step.
    const double code = sim::RangeOf(2).scale / 32768;
    // Values lie row by row, in the order given to -c: for sample k, channel 5 is at 2k and
    // channel 1 at 2k + 1. The stride of 11 checks a part of the samples, at changing places
    // within the rounds.
    for (std::size_t k = 0; k < 1500; k += 11) {
        EXPECT_NEAR(volts[2 * k], sim::SignalVolts(1, 5, 2, 1, k), code) << k;
        EXPECT_NEAR(volts[2 * k + 1], sim::SignalVolts(1, 1, 2, 1, k), code) << k;
    }

    const hid_t t = H5Dopen2(f, "time", H5P_DEFAULT);
    std::vector<double> time(1500);
    H5Dread(t, H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, time.data());
    H5Dclose(t);
    // Times are seconds from the start at 10000 samples a second, so sample 1234 lies at 0.1234.
    EXPECT_DOUBLE_EQ(time[1234], 1234 / 10000.0);

    EXPECT_EQ(DoubleAttribute(f, "sample_rate_hz"), 10000.0);
    // The code is stored as an integer, as the layout test checks with IntAttribute; HDF5 converts
    // it to double on reading.
    EXPECT_EQ(DoubleAttribute(f, "range_code"), 2.0);
    EXPECT_EQ(DoubleAttribute(f, "range_low_v"), -20.0);
    EXPECT_EQ(DoubleAttribute(f, "range_high_v"), 0.0);
    const std::string start = StringAttribute(f, "start_time");
    EXPECT_EQ(start.size(), 24u) << start;  // 2024-05-01T12:00:00.123Z
    EXPECT_EQ(start.back(), 'Z');
    // Room for exactly the two channels recorded; H5Aread writes as many values as the attribute
    // holds.
    int channels[2] = {};
    const hid_t a = H5Aopen(f, "channels", H5P_DEFAULT);
    H5Aread(a, H5T_NATIVE_INT, channels);
    H5Aclose(a);
    EXPECT_EQ(channels[0], 5);
    EXPECT_EQ(channels[1], 1);
    H5Fclose(f);
}

std::int64_t IntAttribute(hid_t f, const char* name) {
    std::int64_t v = -1;
    const hid_t a = H5Aopen(f, name, H5P_DEFAULT);
    EXPECT_GE(a, 0) << name;
    // H5Aread would also convert a floating-point attribute without complaint, so the stored class
    // is checked on its own.
    const hid_t t = H5Aget_type(a);
    EXPECT_EQ(H5Tget_class(t), H5T_INTEGER) << name;
    H5Aread(a, H5T_NATIVE_INT64, &v);
    H5Tclose(t);
    H5Aclose(a);
    return v;
}

// Per channel, the lost frames the summary table gives.
std::map<unsigned, unsigned> SummaryLost(const std::string& out) {
    // A line counts when it starts with three unsigned numbers: channel, frames, lost. "5 17 3"
    // gives lost[5] = 3, while headings and other text fail to parse and are passed over. If a
    // channel came twice, the later line would win.
    std::map<unsigned, unsigned> lost;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        std::istringstream l(line);
        unsigned ch = 0, frames = 0, n = 0;
        if (l >> ch >> frames >> n) lost[ch] = n;
    }
    return lost;
}

// Every compression setting, with frames dropped on purpose: the volts
// where blocks came, NaN and 1 in lost where they did not, the times, the
// counts and marks, and the attributes; the plot reads the file too.
TEST(ToolHdf5, LayoutThreeForEveryCompression) {
    const struct {
        const char* setting;
        int filters, level;
    } cases[] = {{"none", 0, -1}, {"fast", 2, 1}, {"best", 2, 6}};
    const unsigned channels[] = {5, 1, 32};
    constexpr std::size_t kRounds = 21;  // the last chunk of volts a part
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setting);
        Scratch dir;
        const std::string path = dir.Path("rec.h5");
        const auto before = std::chrono::system_clock::now();
        const ToolRun r =
            dir.Run({"acquire", "-n", std::to_string(kRounds), "--range", "2", "-c", "5,1,32",
                     "--sim-drop", "0.15", "--compress", c.setting, "-o", path});
        ASSERT_EQ(r.status, 0) << r.err;
        const hid_t f = H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
        ASSERT_GE(f, 0);
        std::vector<hsize_t> dims;
        const auto volts = Dataset<float>(f, "volts", H5T_NATIVE_FLOAT, &dims);
        ASSERT_EQ(dims, (std::vector<hsize_t>{kRounds * 500, 3}));
        const auto time = Dataset<double>(f, "time", H5T_NATIVE_DOUBLE);
        const auto lost = Dataset<std::uint8_t>(f, "lost", H5T_NATIVE_UINT8, &dims);
        ASSERT_EQ(dims, (std::vector<hsize_t>{kRounds, 3}));
        const auto received = Dataset<std::int64_t>(f, "receive_time_ns", H5T_NATIVE_INT64, &dims);
        ASSERT_EQ(dims, (std::vector<hsize_t>{kRounds, 3}));
        const auto counts = Dataset<std::uint32_t>(f, "pkg_count", H5T_NATIVE_UINT32);
        const auto marks = Dataset<std::uint32_t>(f, "timer_mark", H5T_NATIVE_UINT32);
        ASSERT_EQ(counts.size(), kRounds);
        ASSERT_EQ(marks.size(), kRounds);
        for (const char* d : {"volts", "time", "lost", "receive_time_ns", "pkg_count"}) {
            EXPECT_EQ(Filters(f, d), std::make_pair(c.filters, c.level)) << d;
        }
        const std::int64_t start = IntAttribute(f, "start_time_ns");
        const std::int64_t was =
            std::chrono::duration_cast<std::chrono::nanoseconds>(before.time_since_epoch()).count();
        EXPECT_GE(start, was);
        EXPECT_LT(start, was + 60'000'000'000LL);

        const double code = sim::RangeOf(2).scale / 32768;
        std::map<unsigned, unsigned> lostPer;
        for (std::size_t round = 0; round < kRounds; ++round) {
            for (std::size_t col = 0; col < 3; ++col) {
                const bool gone = lost[round * 3 + col] != 0;
                lostPer[channels[col]] += gone;
                const std::int64_t at = received[round * 3 + col];
                if (gone) {
                    EXPECT_EQ(at, 0);
                } else {
                    EXPECT_GE(at, start);
                    EXPECT_LT(at, start + 60'000'000'000LL);
                }
                for (std::size_t s = 0; s < 500; s += 7) {
                    const std::size_t k = round * 500 + s;
                    const float v = volts[k * 3 + col];
                    if (gone)
                        ASSERT_TRUE(std::isnan(v)) << "round " << round << " column " << col;
                    else
                        ASSERT_NEAR(v, sim::SignalVolts(1, channels[col], 2, 1, k), code)
                            << "round " << round << " column " << col;
                }
            }
            // Channel 1 (column 1): its own count and mark where it came.
            if (!lost[round * 3 + 1]) {
                EXPECT_EQ(counts[round], round);
                EXPECT_EQ(marks[round], round * 50000u);
            }
        }
        EXPECT_EQ(lostPer, SummaryLost(r.out)) << r.out;
        for (std::size_t k = 0; k < time.size(); k += 97) EXPECT_DOUBLE_EQ(time[k], k / 10000.0);

        EXPECT_EQ(IntAttribute(f, "format_version"), 3);
        EXPECT_EQ(StringAttribute(f, "korvat_version"), KORVAT_VERSION_STRING);
        EXPECT_NE(StringAttribute(f, "board").find("(built-in simulated board)"),
                  std::string::npos);
        EXPECT_EQ(IntAttribute(f, "simulated"), 1);
        EXPECT_EQ(IntAttribute(f, "range_code"), 2);
        EXPECT_EQ(IntAttribute(f, "rate_code"), 1);
        EXPECT_EQ(DoubleAttribute(f, "range_low_v"), -20.0);
        EXPECT_EQ(DoubleAttribute(f, "range_high_v"), 0.0);
        EXPECT_EQ(DoubleAttribute(f, "sample_rate_hz"), 10000.0);
        EXPECT_EQ(StringAttribute(f, "start_time").size(), 24u);
        const hid_t v = H5Dopen2(f, "volts", H5P_DEFAULT);
        EXPECT_EQ(StringAttribute(v, "units"), "V");
        H5Dclose(v);
        const hid_t t = H5Dopen2(f, "time", H5P_DEFAULT);
        EXPECT_EQ(StringAttribute(t, "units"), "s");
        H5Dclose(t);
        const hid_t e = H5Dopen2(f, "epochs", H5P_DEFAULT);
        const hid_t et = H5Dget_type(e);
        EXPECT_EQ(H5Tget_nmembers(et), 4);
        EXPECT_GE(H5Tget_member_index(et, "first_round"), 0);
        EXPECT_GE(H5Tget_member_index(et, "host_time_ns"), 0);
        H5Tclose(et);
        H5Dclose(e);
        H5Fclose(f);

        const ToolRun plot = dir.Run({"plot", path, "--no-png"});
        ASSERT_EQ(plot.status, 0) << plot.err;
        const bool anyLost = std::any_of(lost.begin(), lost.end(), [](auto x) { return x != 0; });
        EXPECT_EQ(ReadFile(dir.Path("rec.svg")).find("class=\"lost\"") != std::string::npos,
                  anyLost);
    }
}

// Segments: numbered, complete, and together the same recording as one
// file (the built-in board's signals repeat exactly for a seed).
TEST(ToolHdf5, SplitSegmentsReassembleToOneRecording) {
    Scratch dir;
    ASSERT_EQ(dir.Run({"acquire", "-n", "10", "-c", "1,2", "-q", "-o", dir.Path("one.h5")}).status,
              0);
    ASSERT_EQ(dir.Run({"acquire", "-n", "10", "-c", "1,2", "-q", "--split", "0.1", "-o",
                       dir.Path("run.h5")})
                  .status,
              0);
    EXPECT_EQ(dir.Files(), (std::vector<std::string>{"one.h5", "run.0001.h5", "run.0002.h5",
                                                     "run.0003.h5", "run.0004.h5", "run.0005.h5"}));
    const hid_t one = H5Fopen(dir.Path("one.h5").c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    const auto volts = Dataset<float>(one, "volts", H5T_NATIVE_FLOAT);
    const auto time = Dataset<double>(one, "time", H5T_NATIVE_DOUBLE);
    H5Fclose(one);
    std::vector<float> joined;
    std::vector<double> joinedTime;
    std::vector<std::uint32_t> counts;
    for (int k = 1; k <= 5; ++k) {
        const std::string name = dir.Path("run.000" + std::to_string(k) + ".h5");
        const hid_t f = H5Fopen(name.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
        ASSERT_GE(f, 0) << name;
        const auto v = Dataset<float>(f, "volts", H5T_NATIVE_FLOAT);
        const auto t = Dataset<double>(f, "time", H5T_NATIVE_DOUBLE);
        const auto c = Dataset<std::uint32_t>(f, "pkg_count", H5T_NATIVE_UINT32);
        EXPECT_EQ(v.size(), 2000u) << name;
        joined.insert(joined.end(), v.begin(), v.end());
        joinedTime.insert(joinedTime.end(), t.begin(), t.end());
        counts.insert(counts.end(), c.begin(), c.end());
        H5Fclose(f);
    }
    EXPECT_EQ(joined, volts);
    EXPECT_EQ(joinedTime, time);
    EXPECT_EQ(counts, (std::vector<std::uint32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));

    // CSV segments: the same data rows as one file.
    ASSERT_EQ(dir.Run({"acquire", "-n", "4", "-c", "3", "-q", "-o", dir.Path("one.csv")}).status,
              0);
    ASSERT_EQ(dir.Run({"acquire", "-n", "4", "-c", "3", "-q", "--split", "0.1", "-o",
                       dir.Path("seg.csv")})
                  .status,
              0);
    auto rows = [](const std::string& text) {
        std::string out;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);)
            if (!line.empty() && line[0] != '#' && line[0] != 't') out += line + "\n";
        return out;
    };
    EXPECT_EQ(rows(ReadFile(dir.Path("seg.0001.csv"))) + rows(ReadFile(dir.Path("seg.0002.csv"))),
              rows(ReadFile(dir.Path("one.csv"))));
}

// Killed outright while recording segments: those already closed are
// complete files; at most the one in progress is lost.
TEST(ToolHdf5, AKilledRecordingKeepsItsClosedSegments) {
    Scratch dir;
    auto run = dir.Start(
        {"acquire", "--continuous", "--split", "0.1", "-c", "1", "-o", dir.Path("run.h5")});
    ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(dir.Path("run.0003.h5")); }));
    run->Signal(SIGKILL);
    run->Wait(10000);
    for (int k = 1; k <= 3; ++k) {
        const std::string name = dir.Path("run.000" + std::to_string(k) + ".h5");
        const hid_t f = H5Fopen(name.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
        ASSERT_GE(f, 0) << name;
        EXPECT_EQ(Dataset<float>(f, "volts", H5T_NATIVE_FLOAT).size(), 1000u) << name;
        EXPECT_EQ(IntAttribute(f, "format_version"), 3);
        H5Fclose(f);
    }
}

// Before the start, a setting is measured against the recording's volts:
// every one keeps up with all 32 channels at the top rate on a single
// compressing thread, so none warns.
TEST(ToolHdf5, EverySettingKeepsUpAtTheTopRateOnOneThread) {
    for (const char* c : {"none", "fast", "best"}) {
        SCOPED_TRACE(c);
        Scratch dir;
        const ToolRun r = dir.Run({"acquire", "-n", "1", "-R", "3", "--compress", c,
                                   "--compress-threads", "1", "-o", dir.Path("top.h5")});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err.find("warning"), std::string::npos) << r.err;
    }
}

// --compress-threads is bounded and for HDF5 only.
TEST(ToolHdf5, CompressThreadsAreBoundedAndForHdf5) {
    Scratch dir;
    for (const char* n : {"0", "65", "-1", "two"}) {
        SCOPED_TRACE(n);
        const ToolRun r =
            dir.Run({"acquire", "-n", "1", "--compress-threads", n, "-o", dir.Path("x.h5")});
        EXPECT_EQ(ExitCode(r.status), 2) << r.err;
        EXPECT_NE(r.err.find("--compress-threads"), std::string::npos) << r.err;
    }
    const ToolRun csv =
        dir.Run({"acquire", "-n", "1", "--compress-threads", "2", "-o", dir.Path("x.csv")});
    EXPECT_EQ(ExitCode(csv.status), 2) << csv.err;
    EXPECT_NE(csv.err.find("--compress-threads is for HDF5 files"), std::string::npos) << csv.err;
    EXPECT_TRUE(dir.Files().empty());
}

}  // namespace
}  // namespace korvat::test
