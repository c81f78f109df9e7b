// korvat board and korvat info against the simulated board, by address and
// by the name localhost.
#include <gtest/gtest.h>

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
    EXPECT_EQ(r.out.front(), '{');
    EXPECT_EQ(r.out.substr(r.out.size() - 2), "}\n");
    for (const std::string& part :
         {"\"board\": \"" + b.at + "\"", std::string("\"answered\": true"),
          std::string("\"digital_input\": 33"), std::string("\"range_code\": 2"),
          std::string("\"range_low_v\": -20")})
        EXPECT_NE(r.out.find(part), std::string::npos) << part << " in " << r.out;
    EXPECT_EQ(r.out.find("rate_code"), std::string::npos) << r.out;
    EXPECT_EQ(b.sim.GetState().rangeCode, 2u);

    Peer silent("127.0.0.1");
    r = dir.Run(
        {"info", "-b", "127.0.0.1:" + std::to_string(silent.Port()), "--timeout", "0.2", "--json"});
    EXPECT_EQ(ExitCode(r.status), 1);
    EXPECT_NE(r.out.find("\"answered\": false"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace korvat::test
