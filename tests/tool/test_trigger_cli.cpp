// korvat acquire --trigger against the built-in simulated board, whose
// signals the test regenerates: the window lands where the signal crosses,
// its values are the board's, repeats go to numbered files, no trigger is
// exit 4, bad arguments are exit 2, and a capture cannot be replayed.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "run_tool.h"
#include "sim/signal.h"

namespace korvat::test {
namespace {

constexpr double kRate = 10000;  // rate code 1
constexpr unsigned kSquare = 5;  // channel 5: a square wave of 2.5 Hz, +-9 V
constexpr unsigned kRamp = 6;    // channel 6: a ramp of 3 Hz, -9 to 9 V
constexpr unsigned kSine = 4;    // channel 4: a sine of 2 Hz, 9 V peak

double Volts(unsigned channel, std::uint64_t i) {
    return sim::DecodeCode(sim::EncodeVolts(sim::SignalVolts(1, channel, 1, 1, i), 1), 1);
}

enum Edge { kRising, kFalling, kEither };

// Where the rule puts the first event: armed by a sample at or after pre
// beyond the hysteresis band, fired by the first later one at or past the
// level.
std::uint64_t FirstEvent(unsigned channel, Edge edge, double level, std::uint64_t pre,
                         double hysteresis = 0) {
    bool rise = false, fall = false;
    for (std::uint64_t i = pre;; ++i) {
        const double v = Volts(channel, i);
        if ((rise && v >= level) || (fall && v <= level)) return i;
        if (edge != kFalling && v < level - hysteresis) rise = true;
        if (edge != kRising && v > level + hysteresis) fall = true;
    }
}

struct Capture {
    std::map<std::string, std::string> meta;
    std::string header;
    std::vector<std::vector<double>> rows;
};

Capture Read(const std::string& path) {
    Capture c;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("# ", 0) == 0) {
            const std::size_t colon = line.find(": ");
            c.meta[line.substr(2, colon - 2)] = line.substr(colon + 2);
        } else if (c.header.empty()) {
            c.header = line;
        } else {
            std::vector<double> row;
            std::stringstream cells(line);
            std::string cell;
            while (std::getline(cells, cell, ',')) row.push_back(std::stod(cell));
            c.rows.push_back(row);
        }
    }
    return c;
}

// The window around trigger: pre rows before it, its values the board's.
void ExpectWindow(const Capture& c, const std::vector<unsigned>& channels, std::uint64_t trigger,
                  std::uint64_t pre, std::uint64_t post) {
    ASSERT_EQ(c.rows.size(), pre + post);
    for (std::size_t k = 0; k < c.rows.size(); ++k) {
        const std::uint64_t i = trigger - pre + k;
        ASSERT_EQ(c.rows[k].size(), channels.size() + 1);
        ASSERT_NEAR(c.rows[k][0], (static_cast<double>(k) - static_cast<double>(pre)) / kRate,
                    1e-12);
        for (std::size_t j = 0; j < channels.size(); ++j)
            ASSERT_NEAR(c.rows[k][j + 1], Volts(channels[j], i), 1e-6) << "row " << k;
    }
    EXPECT_EQ(c.rows[pre][0], 0.0);
}

TEST(ToolTrigger, TheWindowIsTheBoardsSamplesAroundTheCrossing) {
    struct Case {
        const char* name;
        std::string trigger;
        std::vector<std::string> more;
        std::vector<unsigned> written;
        unsigned channel;
        Edge edge;
        double level;
        std::uint64_t pre, post;
        double hysteresis = 0;
    } cases[] = {
        // The square's rising edge, pre and post window.
        {"square_rising",
         "5:rising:0",
         {"--pre", "0.02", "-s", "0.03"},
         {5, 6},
         kSquare,
         kRising,
         0.0,
         200,
         300},
        // The ramp's fall, once a cycle; the trigger channel left out of the
        // file, --frames as the length, a unit on the level.
        {"ramp_falling_not_written",
         "6:falling:2.5V",
         {"--pre", "0.005", "-n", "1"},
         {5},
         kRamp,
         kFalling,
         2.5,
         50,
         500},
        // A sine of 2 Hz, its phase from the seed: whichever crossing of 1 V
        // comes first once it has been beyond 1 +- 2 V.
        {"sine_either_with_hysteresis",
         "4:either:1",
         {"--hysteresis", "2", "-s", "0.01"},
         {4},
         kSine,
         kEither,
         1.0,
         0,
         100,
         2.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scratch dir;
        std::string list;
        for (unsigned ch : c.written) list += (list.empty() ? "" : ",") + std::to_string(ch);
        std::vector<std::string> args = {"acquire", "--trigger",          c.trigger, "-c", list,
                                         "-o",      dir.Path("event.csv")};
        args.insert(args.end(), c.more.begin(), c.more.end());
        const ToolRun r = dir.Run(args);
        ASSERT_EQ(r.code, 0) << r.err;
        const std::uint64_t at = FirstEvent(c.channel, c.edge, c.level, c.pre, c.hysteresis);
        const Capture cap = Read(dir.Path("event.csv"));
        EXPECT_EQ(cap.meta.at("trigger_sample"), std::to_string(at));
        EXPECT_EQ(cap.meta.at("trigger_channel"), std::to_string(c.channel));
        EXPECT_EQ(cap.meta.at("first_sample_offset"), std::to_string((at - c.pre) % 500));
        ExpectWindow(cap, c.written, at, c.pre, c.post);
        EXPECT_NE(r.out.find("event 1: sample " + std::to_string(at)), std::string::npos) << r.out;
    }
}

TEST(ToolTrigger, RepeatsGoToNumberedFilesAfterTheHoldoff) {
    // Rising edges of the square every 4000 samples. Without a holdoff the
    // next edge fires; a holdoff of 0.4 s after a capture of 0.01 s skips one.
    struct Case {
        const char* holdoff;
        std::uint64_t apart;
        const char* suppressed;
    } cases[] = {{"0", 4000, "0 crossings"}, {"0.4", 8000, "1 crossing "}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.holdoff);
        Scratch dir;
        const ToolRun r =
            dir.Run({"acquire", "--trigger", "5:rising:0", "-c", "5", "-s", "0.01", "--repeat", "2",
                     "--holdoff", c.holdoff, "-o", dir.Path("ev.csv")});
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(dir.Files(), (std::vector<std::string>{"ev.0001.csv", "ev.0002.csv"}));
        const std::uint64_t first = FirstEvent(kSquare, kRising, 0.0, 0);
        const Capture a = Read(dir.Path("ev.0001.csv")), b = Read(dir.Path("ev.0002.csv"));
        EXPECT_EQ(a.meta.at("trigger_sample"), std::to_string(first));
        EXPECT_EQ(b.meta.at("trigger_sample"), std::to_string(first + c.apart));
        ExpectWindow(b, {kSquare}, first + c.apart, 0, 100);
        EXPECT_NE(r.out.find(c.suppressed), std::string::npos) << r.out;
    }
}

TEST(ToolTrigger, NoTriggerWithinTheTimeOutIsExitFourAndNoFile) {
    // The square never reaches 9.5 V.
    Scratch dir;
    const ToolRun r = dir.Run({"acquire", "-q", "--trigger", "5:rising:9.5", "--trigger-timeout",
                               "0.2", "-o", dir.Path("ev.csv")});
    EXPECT_EQ(r.code, 4) << r.err;
    const auto lines = r.ErrLines();
    ASSERT_EQ(lines.size(), 1u) << r.err;
    EXPECT_NE(lines[0].find("no trigger within 0.2 s"), std::string::npos) << lines[0];
    EXPECT_TRUE(dir.Files().empty());
}

TEST(ToolTrigger, ATimeOutAfterACaptureKeepsItsFileAndExitsZero) {
    // The square's rising edges are 0.4 s apart: ready again 0.01 s after
    // the first, the trigger times out 0.3 s later.
    Scratch dir;
    const ToolRun r =
        dir.Run({"acquire", "-q", "--trigger", "5:rising:0", "-c", "5", "-s", "0.01", "--repeat",
                 "3", "--trigger-timeout", "0.3", "-o", dir.Path("ev.csv")});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(dir.Files(), (std::vector<std::string>{"ev.0001.csv"}));
}

TEST(ToolTrigger, ACaptureIsNotReplayed) {
    Scratch dir;
    ASSERT_EQ(
        dir.Run({"acquire", "--trigger", "5:rising:0", "-s", "0.05", "-o", dir.Path("ev.csv")})
            .code,
        0);
    const ToolRun r = dir.Run({"sim", "--replay", dir.Path("ev.csv"), "--seconds", "0.1"});
    EXPECT_EQ(r.code, 1);
    const auto lines = r.ErrLines();
    ASSERT_EQ(lines.size(), 1u) << r.err;
    EXPECT_NE(lines[0].find("is a triggered capture"), std::string::npos) << lines[0];
}

TEST(ToolTrigger, BadArgumentsAreCommandLineErrors) {
    Scratch dir;
    const std::string out = dir.Path("ev.csv");
    const std::string form = "(CH:EDGE:LEVEL, e.g. 3:rising:2.5)";
    struct Case {
        std::vector<std::string> args;
        std::string says;
    } cases[] = {
        {{"--trigger", "33:rising:1"}, "the channel must be 1-32 " + form},
        {{"--trigger", "0:rising:1"}, "the channel must be 1-32"},
        {{"--trigger", "x:rising:1"}, "the channel must be 1-32"},
        {{"--trigger", "3:up:1"}, "the edge must be rising, falling or either"},
        {{"--trigger", "3:rising:one"}, "the level must be a number of volts"},
        {{"--trigger", "3:rising:nan"}, "the level must be a number of volts"},
        {{"--trigger", "3:rising:1mV"}, "the level must be a number of volts"},
        {{"--trigger", "3:rising"}, "three parts are needed"},
        {{"--trigger", "3:rising:1:2"}, "three parts are needed"},
        {{"--trigger", "3:rising:11"}, "outside the range's -10 to 10 V"},
        {{"--trigger", "3:rising:-6", "-r", "0"}, "outside the range's -5 to 5 V"},
        {{"--trigger", "3:rising:1", "--hysteresis", "30"}, "--hysteresis"},
        {{"--trigger", "3:rising:1", "--hysteresis", "-1"}, "--hysteresis"},
        {{"--trigger", "3:rising:1", "--pre", "-1"}, "--pre must be a number of seconds"},
        {{"--trigger", "3:rising:1", "--pre", "601"}, "--pre must be a number of seconds"},
        {{"--trigger", "3:rising:1", "--holdoff", "inf"}, "--holdoff must be"},
        {{"--trigger", "3:rising:1", "--repeat", "-1"}, "--repeat must be a whole number"},
        {{"--trigger", "3:rising:1", "--trigger-timeout", "0"}, "--trigger-timeout must be"},
        {{"--trigger", "3:rising:1", "--continuous"}, "excludes"},
        {{"--trigger", "3:rising:1", "--split", "1"}, "excludes"},
        {{"--trigger", "3:rising:1", "-s", "0.00001"}, "at least one sample"},
        {{"--pre", "0.1"}, "requires --trigger"},
        {{"--repeat", "2"}, "requires --trigger"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"acquire", "-o", out};
        args.insert(args.end(), c.args.begin(), c.args.end());
        std::string line;
        for (const auto& a : c.args) line += a + " ";
        SCOPED_TRACE(line);
        const ToolRun r = dir.Run(args);
        EXPECT_EQ(r.code, 2);
        const auto lines = r.ErrLines();
        ASSERT_EQ(lines.size(), 1u) << r.err;
        EXPECT_NE(lines[0].find(c.says), std::string::npos) << lines[0];
    }
    const ToolRun r = dir.Run({"acquire", "--trigger", "3:rising:1", "-o", "-"});
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.err.find("--trigger writes a file per event"), std::string::npos) << r.err;
    EXPECT_TRUE(dir.Files().empty());
}

}  // namespace
}  // namespace korvat::test
