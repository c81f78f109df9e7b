// korvat acquire with several -b and --trigger BOARD:CH:EDGE:LEVEL: the
// trigger board's event captures every board's window around the same
// instant of the common timeline. Two simulated boards whose clocks differ
// behind a jittery link sample one pulse (--shared-signal): in each board's
// file of each event the pulse's edge lies at time 0, within a bound a loaded
// machine keeps and that the link's jitter alone would miss.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "run_tool.h"
#include "sim/simulator.h"
#include "support/sim_boards.h"

namespace korvat::test {
namespace {

// Two boards 400 ppm apart behind 2 ms of jitter, both sampling the pulse.
SimBoards PulseBoards() {
    std::vector<sim::Config> configs(2);
    for (int k = 0; k < 2; ++k) {
        sim::Config& c = configs[k];
        c.clock.ppm = k == 0 ? 200 : -200;
        c.clock.jitterMs = 2;
        c.clock.jitterSeed = static_cast<std::uint64_t>(k + 5);
        c.clock.sharedSignal = true;
    }
    return SimBoards(configs);
}

// A capture's rows: time and channel 32's volts; its "# key: value" lines.
struct Window {
    std::vector<double> t, v;
    std::vector<std::string> meta;
};

Window Read(const std::string& path) {
    Window w;
    std::istringstream in(ReadFile(path));
    for (std::string line; std::getline(in, line);) {
        if (line.empty()) continue;
        if (line[0] == '#') {
            w.meta.push_back(line);
            continue;
        }
        if (line.rfind("time", 0) == 0) continue;
        const std::size_t comma = line.find(',');
        w.t.push_back(std::stod(line.substr(0, comma)));
        const std::string cell = line.substr(comma + 1);
        w.v.push_back(cell.empty() ? NAN : std::stod(cell));
    }
    return w;
}

// The first rising half-height (2.5 V) crossing, interpolated; NaN if none.
double Edge(const Window& w) {
    for (std::size_t i = 1; i < w.v.size(); ++i)
        if (w.v[i - 1] < 2.5 && w.v[i] >= 2.5)
            return w.t[i - 1] + (2.5 - w.v[i - 1]) / (w.v[i] - w.v[i - 1]) * (w.t[i] - w.t[i - 1]);
    return NAN;
}

TEST(ToolInstrumentTrigger, EveryBoardsWindowIsAroundTheSameInstant) {
    SimBoards b = PulseBoards();
    Scratch dir;
    std::vector<std::string> args = {"acquire",
                                     "--rate",
                                     "2",
                                     "-c",
                                     "32",
                                     "--trigger",
                                     "1:32:rising:2.5",
                                     "--pre",
                                     "0.004",
                                     "-s",
                                     "0.006",
                                     "--repeat",
                                     "2",
                                     "--trigger-timeout",
                                     "5",
                                     "-o",
                                     dir.Path("ev.csv")};
    args.insert(args.end(), b.args.begin(), b.args.end());
    const ToolRun r = dir.Run(args);
    ASSERT_EQ(r.code, 0) << r.err;
    const std::string missed = b.PaceMissed();
    EXPECT_EQ(dir.Files(), (std::vector<std::string>{"ev.board1.0001.csv", "ev.board1.0002.csv",
                                                     "ev.board2.0001.csv", "ev.board2.0002.csv"}));
    EXPECT_NE(r.out.find("board 2 of 2"), std::string::npos) << r.out;
    for (const char* name :
         {"ev.board1.0001.csv", "ev.board1.0002.csv", "ev.board2.0001.csv", "ev.board2.0002.csv"}) {
        SCOPED_TRACE(name);
        const int k = name[8] - '0';
        const Window w = Read(dir.Path(name));
        // 0.004 s before the trigger sample and 0.006 s from it at 50 kS/s.
        ASSERT_EQ(w.t.size(), 500u);
        EXPECT_DOUBLE_EQ(w.t[200], 0.0);
        const double edge = Edge(w);
        ASSERT_FALSE(std::isnan(edge));
        if (k == 1) {
            // The trigger sample is the first at or above the level.
            EXPECT_LE(edge, 0.0);
            EXPECT_GT(edge, -20e-6);
        } else if (missed.empty()) {
            // The other board's edge at the same instant: well inside the
            // 2 ms the link's delays spread over.
            EXPECT_LT(std::fabs(edge), 0.5e-3);
        }
    }
    if (!missed.empty()) GTEST_SKIP() << missed;
}

TEST(ToolInstrumentTrigger, ABoardTriggerThatIsNotOneOfTheBoardsIsRefused) {
    Scratch dir;
    for (const char* t : {"32:rising:2.5", "3:32:rising:2.5", "0:32:rising:2.5", "x:1:rising:0",
                          "1:33:rising:0", "2:1:sideways:0"}) {
        SCOPED_TRACE(t);
        const ToolRun r = dir.Run({"acquire", "-b", "127.0.0.1:9001", "-b", "127.0.0.1:9002",
                                   "--trigger", t, "-o", dir.Path("ev.csv")});
        EXPECT_EQ(r.code, 2) << r.err;
        ASSERT_EQ(r.ErrLines().size(), 1u) << r.err;
        EXPECT_NE(r.err.find("--trigger"), std::string::npos) << r.err;
    }
    EXPECT_TRUE(dir.Files().empty());
}

}  // namespace
}  // namespace korvat::test
