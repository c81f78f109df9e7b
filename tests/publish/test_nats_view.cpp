// `korvat view --from` against real nats-server processes: the page's feed
// carries the published values with lost blocks as gaps, the stream's
// metadata, and goes on through a server restart and from run to run.
#include <gtest/gtest.h>
#include <signal.h>

#include <cmath>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include "nats_server.h"
#include "raw_publisher.h"
#include "sim/simulator.h"
#include "stream_messages.h"
#include "support/peer.h"
#include "tool/run_tool.h"
#include "view/event_text.h"
#include "view/http_client.h"
#include "view/reducer.h"

namespace korvat::test {
namespace {

using namespace std::chrono_literals;
using Args = std::vector<std::string>;

// A CSV recording's values, column by column; NaN where a block is missing.
std::vector<std::vector<double>> Columns(const std::string& csv) {
    std::vector<std::vector<double>> cols;
    std::istringstream in(csv);
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#' || line[0] == 't') continue;
        std::istringstream row(line);
        std::string cell;
        std::getline(row, cell, ',');  // the time
        for (std::size_t k = 0; std::getline(row, cell, ',') || k < cols.size(); ++k) {
            if (cols.size() <= k) cols.emplace_back();
            cols[k].push_back(cell.empty() ? NAN : std::stod(cell));
            cell.clear();
        }
    }
    return cols;
}

std::string Status(std::uint16_t port) {
    const Response res = Get(port, "/api/status");
    return res.status == 200 ? res.body : std::string();
}

// A count of the view's status; none while it does not answer.
std::optional<std::uint64_t> Count(const std::string& status, const char* key) {
    const std::string v = Field(status, key);
    if (v.empty() || v[0] < '0' || v[0] > '9') return std::nullopt;
    return std::stoull(v);
}

// The latest complete event of a kind from the view's stream.
// The first event of `kind`, or with `samples` the first frame that covers
// them: a stream opened on an idle view may show an empty window before the
// view has reduced what it holds.
std::string Event(std::uint16_t port, const std::string& query, const std::string& kind,
                  std::uint64_t samples = 0) {
    const auto covers = [&](const std::string& e) {
        if (e.empty() || samples == 0) return !e.empty();
        const std::string n = Field(e, "samples");
        return !n.empty() && std::stoull(n) >= samples;
    };
    const EventRead r = ReadEvents(port, "/api/stream?" + query, [&](const std::string& t) {
        return covers(LastEvent(t, kind));
    });
    return LastEvent(r.text, kind);
}

class NatsView : public ::testing::Test {
  protected:
    Scratch dir_, viewDir_;
    std::uint16_t port_ = static_cast<std::uint16_t>(FreePort());
    std::unique_ptr<Background> StartView(const std::string& url, const std::string& subject) {
        return viewDir_.Start({"view", "--from", url, "--subject", subject, "--listen",
                               "127.0.0.1:" + std::to_string(port_), "--timeout", "60", "-q"});
    }
    std::string Out() const { return ReadFile(viewDir_.Path("stdout.txt")); }
    bool Says(const std::string& what, int ms = 60000) const {
        return WaitFor([&] { return Out().find(what) != std::string::npos; }, ms);
    }
};

TEST_F(NatsView, FeedCarriesThePublishedValuesWithLostBlocksAsGaps) {
    NatsServer srv(dir_.Dir() / "srv", {"--auth", "viewTok"});
    const std::string url = "nats://viewTok@127.0.0.1:" + std::to_string(srv.Port());
    // Started first: it waits for the stream and shows it from its start.
    auto view = StartView(url, "korvat.v");
    std::this_thread::sleep_for(300ms);
    const ToolRun pub =
        dir_.Run({"acquire", "-n", "9", "-c", "1-2", "--sim-drop", "0.2", "-o",
                  dir_.Path("direct.csv"), "--publish", url, "--subject", "korvat.v", "-q"});
    ASSERT_EQ(pub.code, 0) << pub.err;
    const std::vector<std::vector<double>> direct = Columns(ReadFile(dir_.Path("direct.csv")));
    ASSERT_EQ(direct.size(), 2u);
    ASSERT_EQ(direct[0].size(), 9u * 500u);
    // What the view counts: blocks that came, and those missing before
    // each channel's last one.
    std::uint64_t present = 0, lostBefore = 0;
    for (const auto& col : direct) {
        std::uint64_t gaps = 0;
        for (std::size_t r = 0; r < 9; ++r) {
            if (std::isnan(col[r * 500])) {
                ++gaps;
            } else {
                ++present;
                lostBefore += gaps;
                gaps = 0;
            }
        }
    }
    ASSERT_TRUE(WaitFor([&] { return Count(Status(port_), "frames_received") == present; }, 30000))
        << Status(port_);
    const std::string status = Status(port_);
    EXPECT_EQ(Count(status, "frames_lost"), lostBefore) << status;
    EXPECT_EQ(Field(status, "channels"), "[1,2]");

    const std::string config = Event(port_, "width=100&window=1&channels=1", "config");
    EXPECT_EQ(Field(config, "simulated"), "true") << config;
    EXPECT_EQ(Field(config, "rate_hz"), "10000");
    EXPECT_EQ(Field(config, "range_low"), "-10");
    EXPECT_EQ(Field(config, "range_high"), "10");
    EXPECT_NE(Field(config, "board").find("simulated board"), std::string::npos) << config;

    // One sample a column: each column holds the published value, or is
    // empty where its block was lost.
    const std::string frame = Event(port_, "width=4000&window=0.4&channels=1,2", "frame", 4000);
    const std::vector<std::int16_t> codes = Codes(frame);
    ASSERT_EQ(codes.size(), 2u * 2 * 4000) << frame.substr(0, 200);
    const std::size_t end = std::stoul(Field(frame, "samples"));
    ASSERT_GE(end, 4000u);
    const view::Scale scale{10.0, 0.0};
    std::size_t gapColumns = 0, wrong = 0;
    for (std::size_t k = 0; k < 2; ++k)
        for (std::size_t i = 0; i < 4000; ++i) {
            const double v = direct[k][end - 4000 + i];
            const std::int16_t lo = codes[2 * (k * 4000 + i)], hi = codes[2 * (k * 4000 + i) + 1];
            if (std::isnan(v)) {
                gapColumns += lo > hi;
                wrong += lo <= hi;
            } else {
                wrong += lo != scale.Code(static_cast<float>(v)) || hi != lo;
            }
        }
    EXPECT_EQ(wrong, 0u);
    EXPECT_GT(gapColumns, 0u) << "the dropped blocks in the window are shown as gaps";

    view->Signal(SIGINT);
    const ToolRun r = view->Wait(20000);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("view at http://127.0.0.1:" + std::to_string(port_)), std::string::npos);
    EXPECT_NE(r.out.find("on nats://127.0.0.1:" + std::to_string(srv.Port())), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("9 rounds"), std::string::npos) << r.out;
    EXPECT_EQ((r.out + r.err).find("viewTok"), std::string::npos) << "the secret was shown";
}

// Joined late, through a restart of the server: no loss, and none counted
// for the rounds before it joined.
TEST_F(NatsView, GoesOnThroughAServerRestart) {
    NatsServer srv(dir_.Dir() / "srv");
    Scratch pubDir;
    auto pub = pubDir.Start({"acquire", "-n", "120", "-c", "1-2", "-o", dir_.Path("direct.csv"),
                             "--publish", srv.Url(), "--subject", "korvat.rv", "-q"});
    // Joined once the stream holds a few rounds, however slowly the run began.
    const auto stored = dir_.Dir() / "srv" / "store" / "jetstream" / "$G" / "streams" /
                        "korvat_rv" / "msgs" / "1.blk";
    ASSERT_TRUE(WaitFor(
        [&] {
            std::error_code e;
            const auto bytes = std::filesystem::file_size(stored, e);
            return !e && bytes > 50'000;
        },
        30000));
    auto view = StartView(srv.Url(), "korvat.rv");
    ASSERT_TRUE(WaitFor([&] { return Count(Status(port_), "frames_received") > 0u; }, 30000));
    srv.Stop();
    std::this_thread::sleep_for(1500ms);
    srv.Restart();
    ASSERT_EQ(pub->Wait(60000).code, 0);
    ASSERT_TRUE(Says("ended after 120 rounds")) << Out() << view->Err();
    const std::string status = Status(port_);
    view->Signal(SIGINT);
    const ToolRun r = view->Wait(20000);
    ASSERT_EQ(r.code, 0) << r.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.out, m, std::regex("([0-9]+) rounds,"))) << r.out;
    const std::uint64_t rounds = std::stoull(m[1]);
    EXPECT_GT(rounds, 40u) << r.out;
    EXPECT_LT(rounds, 120u) << r.out;
    EXPECT_EQ(Count(status, "frames_received"), 2u * rounds) << status;
    EXPECT_EQ(Count(status, "frames_lost"), 0u) << status;
}

// A view started between runs shows the next one (not under the older
// run's metadata); a run with other channels starts the view anew on the
// same port; a later run of the same layout goes on where the last stopped.
TEST_F(NatsView, FollowsTheStreamFromRunToRun) {
    NatsServer srv(dir_.Dir() / "srv");
    sim::Simulator board;  // one board for every run
    ASSERT_TRUE(board.Start());
    const std::string at = board.Address() + ":" + std::to_string(board.Port());
    auto publish = [&](const char* channels) {
        Scratch work;
        const ToolRun p =
            work.Run({"acquire", "-b", at, "-n", "10", "-c", channels, "-o", work.Path("x.csv"),
                      "--publish", srv.Url(), "--subject", "korvat.runs", "-q"});
        ASSERT_EQ(p.code, 0) << p.err;
    };
    auto anew = [&] {
        std::size_t n = 0;
        const std::string out = Out();
        for (std::size_t pos = out.find("starts anew"); pos != std::string::npos;
             pos = out.find("starts anew", pos + 1))
            ++n;
        return n;
    };
    auto received = [&](std::uint64_t n) {
        return WaitFor([&] { return Count(Status(port_), "frames_received") == n; }, 30000);
    };
    publish("3");  // over before the view starts: the view waits for the next run
    auto view = StartView(srv.Url(), "korvat.runs");
    std::this_thread::sleep_for(300ms);
    publish("1-2");
    ASSERT_TRUE(WaitFor([&] { return !Status(port_).empty(); }, 30000));
    ASSERT_TRUE(received(20)) << Status(port_);
    EXPECT_EQ(anew(), 0u) << Out();
    EXPECT_EQ(Field(Status(port_), "channels"), "[1,2]");
    publish("1-2");
    ASSERT_TRUE(received(40)) << Status(port_);
    EXPECT_EQ(anew(), 0u) << Out();
    EXPECT_EQ(Count(Status(port_), "frames_lost"), 0u);
    // The page's frame is drawn from the feed a moment after it counts the
    // frames: wait for it rather than take the first one.
    std::string frame;
    EXPECT_TRUE(WaitFor(
        [&] {
            frame = Event(port_, "width=100&window=1&channels=1", "frame");
            return Field(frame, "samples") == "9500";
        },
        30000))
        << "the second run follows the first: " << Field(frame, "samples");

    publish("3");
    ASSERT_TRUE(WaitFor([&] { return anew() == 1; }, 30000)) << Out();
    ASSERT_TRUE(received(10)) << Status(port_);
    EXPECT_EQ(Field(Status(port_), "channels"), "[3]");
    view->Signal(SIGINT);
    const ToolRun r = view->Wait(20000);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("30 rounds, 50 frames received, 0 lost, 2 later runs"), std::string::npos)
        << r.out;
}

// Strangers on the stream: a round far ahead of the run, an end message of
// no run, and a run that ends without its end message when the next takes
// over. The view shows each run's rounds, and nothing of the strangers.
TEST_F(NatsView, ShowsEachRunAndNothingOfTheStrangers) {
    NatsServer srv(dir_.Dir() / "srv");
    auto view = StartView(srv.Url(), "korvat.str");
    std::this_thread::sleep_for(300ms);
    {
        const MadeRun a('1'), stranger('9');
        MadeRun b('2', a.TimeOf(1000));
        b.meta.board = a.meta.board;  // the same layout: the view goes on
        RawPublisher raw(srv.Url(), "korvat.str");
        for (std::uint64_t r = 0; r < 10; ++r) {
            ASSERT_TRUE(raw.Publish(a.Round(r)));
            if (r == 4) {
                ASSERT_TRUE(raw.Publish(a.Round(1'000'000'000)));
                ASSERT_TRUE(raw.Publish(stranger.End(0)));
            }
        }
        for (std::uint64_t r = 0; r <= 40; ++r) ASSERT_TRUE(raw.Publish(b.Round(r)));
        ASSERT_TRUE(raw.Publish(b.End(41)));
    }
    ASSERT_TRUE(WaitFor([&] { return Count(Status(port_), "frames_received") == 102u; }, 30000))
        << Status(port_);
    EXPECT_EQ(Count(Status(port_), "frames_lost"), 0u);
    EXPECT_TRUE(Says("ended without its end message")) << Out();
    view->Signal(SIGINT);
    const ToolRun r = view->Wait(20000);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("51 rounds, 102 frames received, 0 lost, 1 later runs"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("1 stray end messages, 1 unconfirmed rounds"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace korvat::test
