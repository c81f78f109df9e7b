// korvat acquire with several -b: a CSV per board on the common timeline,
// per-board channels and labels, the measurement file's board forms, and
// the arguments refused before any board is contacted.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "run_tool.h"
#include "sim/simulator.h"
#include "support/same_text.h"
#include "support/sim_boards.h"

namespace korvat::test {
namespace {

// n boards, the first 300 ppm fast, the others 300 ppm slow.
SimBoards Clocks(std::size_t n) {
    std::vector<sim::Config> configs(n);
    for (std::size_t k = 0; k < n; ++k) configs[k].clock.ppm = k == 0 ? 300 : -300;
    return SimBoards(configs);
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// The value of a CSV's "# key: value" line; "(none)" where there is none.
std::string Meta(const std::vector<std::string>& lines, const std::string& key) {
    for (const std::string& l : lines)
        if (l.rfind("# " + key + ": ", 0) == 0) return l.substr(key.size() + 4);
    return "(none)";
}

TEST(ToolInstrumentCsv, EachBoardHasItsFilesOnTheCommonTimeline) {
    SimBoards b = Clocks(2);
    Scratch dir;
    std::vector<std::string> args = {"acquire",
                                     "-n",
                                     "10",
                                     "--split",
                                     "0.25",
                                     "-c",
                                     "1,3",
                                     "-c",
                                     "2:2",
                                     "--name",
                                     "2:2=flow",
                                     "--unit",
                                     "1=bar:2",
                                     "--unit",
                                     "2:2=l/s:0.5",
                                     "-o",
                                     dir.Path("run.csv")};
    args.insert(args.end(), b.args.begin(), b.args.end());
    const ToolRun r = dir.Run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    // 10 rounds of 500 at 10 kS/s in segments of 0.25 s: two per board.
    EXPECT_EQ(dir.Files(),
              (std::vector<std::string>{"run.board1.0001.csv", "run.board1.0002.csv",
                                        "run.board2.0001.csv", "run.board2.0002.csv"}));
    // The summary counts a board's rows over its files, as for one board.
    EXPECT_NE(r.out.find("wrote 2 files " + dir.Path("run.board1.0001.csv") + " to " +
                         dir.Path("run.board1.0002.csv") + ": CSV, 5000 rows x 2 channels"),
              std::string::npos)
        << r.out;
    std::vector<std::string> skews, runs;
    for (std::size_t k = 1; k <= 2; ++k) {
        SCOPED_TRACE(k);
        double last = -1;
        for (const char* seg : {"0001", "0002"}) {
            const auto lines = Lines(ReadFile(
                dir.Path("run.board" + std::to_string(k) + "." + std::string(seg) + ".csv")));
            EXPECT_EQ(Meta(lines, "board"), std::to_string(k) + " of 2");
            EXPECT_EQ(Meta(lines, "board_address"), b.at[k - 1]);
            skews.push_back(Meta(lines, "start_skew_ns"));
            runs.push_back(Meta(lines, "run_id"));
            EXPECT_NE(Meta(lines, "time_origin_ns"), "(none)");
            std::size_t rows = 0;
            for (const std::string& l : lines) {
                if (l.empty() || l[0] == '#') continue;
                if (l.rfind("time [s]", 0) == 0) {
                    EXPECT_EQ(l, k == 1 ? "time [s],ch1 [V],ch3 [V],ch1 [bar]"
                                        : "time [s],ch2 flow [V],ch2 flow [l/s]");
                    continue;
                }
                const double t = std::stod(l.substr(0, l.find(',')));
                // Seconds from the instrument's start, going on, through the
                // segments too; a round's rows a sample of the board's clock
                // apart, or down to half of one where they close up after a
                // refit moved the line back (between rounds the fit moves a little
                // as blocks come).
                EXPECT_GT(t, last) << l;
                if (rows % 500 != 0) {
                    const double d = t - last;
                    EXPECT_GT(d, 5e-5 - 1e-9) << l;
                    EXPECT_LT(d, 1e-4 + 1e-7) << l;
                }
                last = t;
                ++rows;
            }
            EXPECT_EQ(rows, 2'500u) << seg;
        }
        EXPECT_LT(last, 2.0);
    }
    // One run, one skew, in every file.
    for (std::size_t i = 1; i < skews.size(); ++i) {
        EXPECT_EQ(skews[i], skews[0]);
        EXPECT_EQ(runs[i], runs[0]);
    }
}

TEST(ToolInstrumentCsv, BoardsAndTheirChannelsGoThroughTheMeasurementFile) {
    Scratch dir;
    const std::vector<std::string> options = {
        "-b",     "127.0.0.1:9001", "-b",     "127.0.0.1:9002", "-c",     "1-4",
        "-c",     "2:5,6",          "--name", "2:5=inlet",      "--name", "1=common",
        "--unit", "2:6=bar:2.5",    "-o",     dir.Path("m.h5")};
    std::vector<std::string> args = {"acquire", "--print-config"};
    args.insert(args.end(), options.begin(), options.end());
    const ToolRun printed = dir.Run(args);
    ASSERT_EQ(printed.code, 0) << printed.err;
    for (const char* part :
         {"boards = ['127.0.0.1:9001', '127.0.0.1:9002']\n", "channels = ['1-4', '2:5,6']\n",
          "\n[channel.1]\nname = 'common'\n", "\n[board2.channel.5]\nname = 'inlet'\n",
          "\n[board2.channel.6]\nunit = 'bar'\nscale = 2.5\noffset = 0.0\n"})
        EXPECT_NE(printed.out.find(part), std::string::npos) << part << "\n" << printed.out;
    EXPECT_EQ(printed.out.find("\nboard = "), std::string::npos) << printed.out;
    const std::string file = dir.Path("m.toml");
    std::ofstream(file) << printed.out;
    const ToolRun again = dir.Run({"acquire", "--config", file, "--print-config"});
    ASSERT_EQ(again.code, 0) << again.err;
    EXPECT_TRUE(SameText(again.out, printed.out));
    // One board: the plain form as before.
    const ToolRun one =
        dir.Run({"acquire", "--print-config", "-b", "127.0.0.1:9001", "-o", dir.Path("o.csv")});
    EXPECT_NE(one.out.find("\nboard = '127.0.0.1:9001'\nrange"), std::string::npos) << one.out;
    EXPECT_NE(one.out.find("\nchannels = 'all'\n"), std::string::npos) << one.out;
    std::ofstream(dir.Path("bad.toml")) << "[board2]\nchannels = '1'\n";
    const ToolRun bad = dir.Run({"acquire", "--config", dir.Path("bad.toml"), "--print-config"});
    EXPECT_EQ(bad.code, 2);
    EXPECT_NE(bad.err.find("line 1: 'board2' holds channel tables only"), std::string::npos)
        << bad.err;
}

// Refused in one line, exit 2, before any board hears anything (the
// addresses below have no board behind them).
TEST(ToolInstrumentCsv, ArgumentsTheInstrumentCannotTakeAreRefused) {
    Scratch dir;
    const std::string out = dir.Path("x.csv");
    const std::vector<std::string> two = {"-b", "127.0.0.1:9001", "-b", "127.0.0.1:9002"};
    struct Case {
        std::vector<std::string> args;
        std::string says;
    };
    const std::vector<Case> cases = {
        {{"-b", "127.0.0.1:9001", "-b", "127.0.0.1:9002", "-b", "127.0.0.1:9001"},
         "-b 127.0.0.1:9001 is given twice (boards 1 and 3)"},
        {{"--publish", "nats://127.0.0.1:4222", "--subject", "lab"},
         "--publish takes one board for now, not 2"},
        {{"--view", "127.0.0.1:0"}, "--view shows one board for now, not 2"},
        {{"--trigger", "1:rising:0"}, "with several boards it names the board first"},
        {{"-c", "3:1-4"}, "-c 3:1-4: there is no board 3 (2 boards are given with -b)"},
        {{"-c", "x:1-4"}, "a board is named by the place of its -b"},
        {{"-c", "1-4", "-c", "5"}, "a list for every board is given already"},
        {{"-c", "2:1", "-c", "2:3"}, "board 2 has a list already"},
        {{"-c", "2:40"}, "40"},
        {{"--name", "3:1=x"}, "--name 3:1=x: there is no board 3"},
        {{"-c", "2:1-2", "--name", "2:5=x"}, "--name: channel 5 is not recorded"},
        {{"--unit", "0:1=bar:2"}, "there is no board 0"},
        {{"--local-port", "65535"}, "leaves no port for board 2"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"acquire", "-o", out, "--timeout", "0.1"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        if (c.args[0] != "-b") args.insert(args.end(), two.begin(), two.end());
        const ToolRun r = dir.Run(args);
        EXPECT_EQ(r.code, 2) << c.says << "\n" << r.err;
        EXPECT_EQ(r.ErrLines().size(), 1u) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << c.says << "\n" << r.err;
    }
    // A split HDF5 run's last segment name, checked before any board is asked.
    std::vector<std::string> split = {
        "acquire", "-o", dir.Path(std::string(236, 'x') + ".h5"), "--continuous", "--split", "1"};
    split.insert(split.end(), two.begin(), two.end());
    const ToolRun named = dir.Run(split);
    EXPECT_EQ(named.code, 2) << named.err;
    EXPECT_NE(named.err.find("would be 260 bytes, above the 255"), std::string::npos) << named.err;
    const ToolRun std =
        dir.Run({"acquire", "-o", "-", "-b", "127.0.0.1:9001", "-b", "127.0.0.1:9002"});
    EXPECT_EQ(std.code, 2);
    EXPECT_NE(std.err.find("not standard output"), std::string::npos) << std.err;
    EXPECT_TRUE(dir.Files().empty());
}

}  // namespace
}  // namespace korvat::test
