// korvat record --from ... --trigger: the capture of a stream's rounds holds
// what the publisher's own file holds around the trigger sample; a trigger
// channel the stream does not carry is refused in one line.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <thread>

#include "csv_rows.h"
#include "nats_server.h"
#include "tool/run_tool.h"

namespace korvat::test {
namespace {

using namespace std::chrono_literals;

// A row's cells after its time.
std::string Values(const std::string& row) {
    return row.substr(row.find(','));
}

TEST(NatsTrigger, ARecorderCapturesTheWindowOfTheStreamsRounds) {
    Scratch dir;
    NatsServer srv(dir.Dir() / "srv");
    Scratch recDir;
    auto rec = recDir.Start({"record", "--from", srv.Url(), "--subject", "korvat.trig", "-o",
                             dir.Path("event.csv"), "--timeout", "60", "--trigger", "5:rising:0",
                             "--pre", "0.01", "-s", "0.02"});
    std::this_thread::sleep_for(300ms);
    // Channel 5 of the simulated board: a square wave of 2.5 Hz, so a rising
    // edge within 0.4 s of the start.
    const ToolRun pub = dir.Run({"acquire", "-n", "12", "-c", "5,6", "-o", dir.Path("direct.csv"),
                                 "--publish", srv.Url(), "--subject", "korvat.trig"});
    ASSERT_EQ(pub.code, 0) << pub.err;
    const ToolRun r = rec->Wait(60000);
    ASSERT_EQ(r.code, 0) << r.err;
    const std::string capture = ReadFile(dir.Path("event.csv"));
    std::smatch m;
    ASSERT_TRUE(std::regex_search(capture, m, std::regex("# trigger_sample: (\\d+)")));
    const std::size_t at = std::stoul(m[1]);
    const std::vector<std::string> got = Rows(capture),
                                   direct = Rows(ReadFile(dir.Path("direct.csv")));
    ASSERT_EQ(got.size(), 100u + 200u);
    ASSERT_GE(at, 100u);
    ASSERT_LE(at + 200, direct.size());
    for (std::size_t k = 0; k < got.size(); ++k)
        ASSERT_EQ(Values(got[k]), Values(direct[at - 100 + k])) << "row " << k;
    EXPECT_EQ(got[100].substr(0, 2), "0,");
    EXPECT_NE(r.out.find("event 1: sample " + std::to_string(at)), std::string::npos) << r.out;

    // The stream carries channels 5 and 6 only.
    const ToolRun other =
        dir.Run({"record", "--from", srv.Url(), "--subject", "korvat.trig", "--from-start", "-o",
                 dir.Path("other.csv"), "--timeout", "20", "--trigger", "7:rising:0"});
    EXPECT_EQ(other.code, 1);
    const auto lines = other.ErrLines();
    ASSERT_EQ(lines.size(), 1u) << other.err;
    EXPECT_NE(lines[0].find("the stream does not carry channel 7"), std::string::npos) << lines[0];
}

}  // namespace
}  // namespace korvat::test
