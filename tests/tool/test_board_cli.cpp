// korvat board and korvat info against the simulated board, by address and
// by the name localhost.
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "korvat/korvat_version.h"
#include "run_tool.h"
#include "sim/simulator.h"
#include "support/peer.h"

namespace korvat::test {
namespace {

struct Board {
    sim::Simulator sim;
    std::string at;
    explicit Board(int diPeriodMs = 50) : sim(Config(diPeriodMs)) {
        EXPECT_TRUE(sim.Start());
        at = sim.Address() + ":" + std::to_string(sim.Port());
    }
    static sim::Config Config(int diPeriodMs) {
        sim::Config c;
        c.diPeriodMs = diPeriodMs;
        return c;
    }
};

TEST(ToolBoard, LocalhostIsLookedUp) {
    Board b;
    Scratch dir;
    const std::string name = "localhost:" + std::to_string(b.sim.Port());
    ToolRun r = dir.Run({"board", "-b", name, "connect"});
    ASSERT_EQ(r.status, 0) << r.err;
    r = dir.Run({"acquire", "-b", name, "-n", "1", "-c", "1", "-q", "-o", dir.Path("r.csv")});
    EXPECT_EQ(r.status, 0) << r.err;
}

// A move the board refuses times out (its refusal comes from the old
// address, which the driver has left). The tool then talks to the old
// address again: nothing, not even the closing stop, goes to the address
// the board never confirmed, and the board is where it was. Port 0 is
// refused before anything is sent.
TEST(ToolBoard, ARefusedMoveLeavesTheSessionAtTheOldAddress) {
    Peer occupant("127.0.0.1");  // holds a port the board cannot move to
    Peer other("127.0.0.5");
    struct Case {
        std::string to;
        Peer* watch;
        int code;
        std::string says;
    } cases[] = {
        {"127.0.0.1:" + std::to_string(occupant.Port()), &occupant, 1, "not moved from "},
        {"127.0.0.5:" + std::to_string(other.Port()), &other, 1, "not moved from "},
        {"127.0.0.1:0", nullptr, 2, "host:port"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.to);
        Board b;
        Scratch dir;
        const ToolRun r = dir.Run({"board", "-b", b.at, "--timeout", "0.5", "set-ip", c.to});
        EXPECT_EQ(ExitCode(r.status), c.code);
        ASSERT_EQ(r.ErrLines().size(), 1u) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        if (c.watch) {
            EXPECT_TRUE(c.watch->Drain(200).empty());
        }
        EXPECT_EQ(b.sim.Address() + ":" + std::to_string(b.sim.Port()), b.at);
        EXPECT_EQ(dir.Run({"board", "-b", b.at, "connect"}).status, 0);
    }
}

TEST(ToolBoard, InfoSaysWhatItKnowsAndSetsOnlyWhatItIsGiven) {
    Board b;
    Scratch dir;
    ASSERT_EQ(dir.Run({"board", "-b", b.at, "do", "0x21"}).status, 0);
    ToolRun r = dir.Run({"info", "-b", b.at});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("board          " + b.at + "\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("answered       yes, in "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("digital input  0x0021 (33)"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(std::string("korvat ") + KORVAT_VERSION_STRING), std::string::npos);
    EXPECT_EQ(r.out.find("range"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("rate"), std::string::npos) << r.out;

    r = dir.Run({"info", "-b", b.at, "--json", "-r", "2"});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(r.out.back(), '\n');
    const auto j = nlohmann::json::parse(r.out);
    EXPECT_EQ(j["board"], b.at);
    EXPECT_EQ(j["simulated"], false);
    EXPECT_EQ(j["answered"], true);
    EXPECT_EQ(j["digital_input"], 33);
    EXPECT_EQ(j["range_code"], 2);
    EXPECT_EQ(j["range_low_v"], -20);
    EXPECT_EQ(j["driver_version"], KORVAT_VERSION_STRING);
    EXPECT_FALSE(j.contains("rate_code")) << r.out;
    EXPECT_EQ(b.sim.GetState().rangeCode, 2u);
}

// Without --board, info asks a simulated board of its own, as acquire and
// view record from one.
TEST(ToolBoard, InfoWithoutABoardAsksTheBuiltInSimulatedOne) {
    Scratch dir;
    ToolRun r = dir.Run({"info"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("(built-in simulated board)\nanswered       yes"), std::string::npos)
        << r.out;
    r = dir.Run({"info", "--json", "-R", "2"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const auto j = nlohmann::json::parse(r.out);
    EXPECT_EQ(j["simulated"], true);
    EXPECT_EQ(j["answered"], true);
    EXPECT_EQ(j["address"], "127.0.0.1");
    EXPECT_EQ(j["rate_code"], 2);
}

// With --json every outcome is one JSON object on standard output and
// nothing on standard error, whatever went wrong, the command line included.
TEST(ToolBoard, InfoJsonTellsEveryErrorAsOneObject) {
    Scratch dir;
    Peer silent("127.0.0.1");
    const std::string quiet = "127.0.0.1:" + std::to_string(silent.Port());
    struct {
        std::vector<std::string> args;
        int code;
        std::string error;
    } const cases[] = {
        {{"--rate", "9"}, 2, "--rate: 9 is not from 0 to 3"},
        {{"--bogus"}, 2, "unknown option --bogus"},
        {{"--timeout"}, 2, "--timeout needs a value"},
        {{"-b", "127.0.0.300:5"}, 2, "dotted-decimal"},
        {{"-b", "bad\x1b[2Jname:5"}, 2, "neither an IPv4 address nor a host name"},
        {{"-b", quiet, "--timeout", "0.2"}, 1, "no connect answer from " + quiet},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args{"info", "--json"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(c.error);
        const ToolRun r = dir.Run(args);
        EXPECT_EQ(ExitCode(r.status), c.code);
        EXPECT_EQ(r.err, "");
        ASSERT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
        const auto j = nlohmann::json::parse(r.out);
        EXPECT_EQ(j["answered"], false);
        EXPECT_NE(j["error"].get<std::string>().find(c.error), std::string::npos) << r.out;
        EXPECT_EQ(j["driver_version"], KORVAT_VERSION_STRING);
    }
}

}  // namespace
}  // namespace korvat::test
