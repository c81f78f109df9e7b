// The view's server without a browser: status JSON, the event stream's
// encoding, refusals, and a port in use.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "event_text.h"
#include "http_client.h"
#include "view/server.h"

namespace korvat::view {
namespace {

using test::Field;
using test::Unbase64;

using namespace std::chrono_literals;

// Channels 1 to 3 are what a stream may ask for; RefusesWhatItCannotServe counts on 4 not being
// among them.
Source TestSource() {
    Source s;
    s.board = "127.0.0.1:8000";
    s.simulated = true;
    s.rangeCode = 1;
    s.rangeLow = -10;
    s.rangeHigh = 10;
    s.channels = {1, 2, 3};
    return s;
}

// Offers rounds [from, to) of all three channels as one batch. Channel c reads c volts, so a code
// in a frame tells which channel it came from.
void OfferRounds(Feed& feed, std::uint64_t from, std::uint64_t to) {
    std::vector<acquire::Block> v;
    for (std::uint64_t r = from; r < to; ++r)
        for (unsigned c = 1; c <= 3; ++c) {
            acquire::Block b;
            b.channel = static_cast<std::uint16_t>(c);
            b.round = r;
            std::fill(std::begin(b.volts), std::end(b.volts), static_cast<float>(c));
            b.volts[150] = -static_cast<float>(c);  // one low sample per block
            v.push_back(b);
        }
    feed.Offer(v.data(), v.size());
}

struct Rig {
    Feed feed{10'000, Scale{10.0, 0.0}, 3};
    std::unique_ptr<Server> server;
    explicit Rig(unsigned maxClients = 8) {
        ServerOptions o;
        o.port = 0;
        o.maxClients = maxClients;
        server = std::make_unique<Server>(o, TestSource(), feed);
        server->Start();
    }
    test::Response Get(const std::string& path, const std::string& extra = "") const {
        return test::Get(server->Port(), path, extra);
    }
    // Blocks reach the reducer only while someone watches: offered once a
    // stream is open.
    std::thread OfferWhenWatched(std::uint64_t from, std::uint64_t to) {
        return std::thread([this, from, to] {
            const auto until = std::chrono::steady_clock::now() + 15s;
            while (server->Clients() == 0 && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(5ms);
            OfferRounds(feed, from, to);
        });
    }
};

// Reads a stream until `until` says it has seen enough (or 15 s pass).
struct StreamReader {
    std::string text;
    int status = 0;
    void Read(const Rig& rig, const std::string& path,
              const std::function<bool(const std::string&)>& until) {
        test::EventRead r = test::ReadEvents(rig.server->Port(), path, until);
        text = std::move(r.text);
        status = r.status;
    }
};

TEST(ViewServer, StatusTellsTheBoardAndTheCounts) {
    Rig rig;
    OfferRounds(rig.feed, 0, 7);
    const test::Response res = rig.Get("/api/status");
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.Header("Content-Type"), "application/json");
    const std::string& j = res.body;
    EXPECT_EQ(Field(j, "board"), "\"127.0.0.1:8000\"");
    EXPECT_EQ(Field(j, "simulated"), "true");
    EXPECT_EQ(Field(j, "rate_hz"), "10000");
    EXPECT_EQ(Field(j, "range_code"), "1");
    EXPECT_EQ(Field(j, "channels"), "[1,2,3]");
    EXPECT_EQ(Field(j, "frames_received"), "21");
    EXPECT_EQ(Field(j, "frames_lost"), "0");
    EXPECT_EQ(Field(j, "stalls"), "0");
    EXPECT_EQ(Field(j, "clients"), "0");
    EXPECT_GE(std::stod(Field(j, "uptime_s")), 0.0);
}

TEST(ViewServer, StreamSendsTheScaleOnceThenColumnsAsBase64Int16) {
    Rig rig;
    std::thread offer = rig.OfferWhenWatched(0, 21);  // 2 s; the last round is under way
    StreamReader r;
    r.Read(rig, "/api/stream?width=100&window=1&channels=3,1", [](const std::string& t) {
        return test::LastEvent(t, "frame").find("\"samples\":10000") != std::string::npos;
    });
    offer.join();
    EXPECT_EQ(r.status, 200);
    const auto config = r.text.find("event: config\ndata: ");
    const auto frame = r.text.rfind("event: frame\ndata: ");
    ASSERT_NE(config, std::string::npos) << r.text;
    ASSERT_NE(frame, std::string::npos) << r.text;
    EXPECT_LT(config, frame);
    const std::string cfg = r.text.substr(config, r.text.find('\n', config + 20) - config);
    EXPECT_EQ(Field(cfg, "scale"), "10");
    EXPECT_EQ(Field(cfg, "offset"), "0");
    const std::string f = r.text.substr(frame, r.text.find('\n', frame + 20) - frame);
    EXPECT_EQ(Field(f, "channels"), "[3,1]");
    EXPECT_EQ(Field(f, "width"), "100");
    EXPECT_EQ(Field(f, "samples"), "10000");
    EXPECT_EQ(Field(f, "end_s"), "1");
    std::string mm = Field(f, "mm");
    ASSERT_GE(mm.size(), 2u);
    const auto bytes = Unbase64(mm.substr(1, mm.size() - 2));
    ASSERT_EQ(bytes.size(), 2u * 100 * 4);
    auto code = [&](std::size_t i) {
        return static_cast<std::int16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    };
    const Scale s{10.0, 0.0};
    // 100 samples a column: column 0 of channel 3 is flat, column 1 holds
    // the block's one low sample (sample 150).
    EXPECT_EQ(code(0), s.Code(3.0f));  // min
    EXPECT_EQ(code(1), s.Code(3.0f));  // max
    EXPECT_EQ(code(2), s.Code(-3.0f));
    EXPECT_EQ(code(3), s.Code(3.0f));
    EXPECT_EQ(code(2 * 100 + 2), s.Code(-1.0f));  // channel 1 follows
    EXPECT_EQ(code(2 * 100 + 3), s.Code(1.0f));
}

TEST(ViewServer, RefusesWhatItCannotServe) {
    Rig rig;
    struct Case {
        const char* path;
        int status;
    };
    for (const Case c :
         {Case{"/api/stream?width=0&window=1&channels=1", 400},
          Case{"/api/stream?width=4001&window=1&channels=1", 400},
          Case{"/api/stream?width=100&window=0.05&channels=1", 400},
          Case{"/api/stream?width=100&window=11&channels=1", 400},
          Case{"/api/stream?width=100&window=1&channels=4", 400},
          Case{"/api/stream?width=100&window=1&channels=1,x", 400},
          // Numbers beyond 32 bits are not taken modulo 2^32.
          Case{"/api/stream?width=100&window=1&channels=4294967297", 400},
          Case{"/api/stream?width=4294967396&window=1&channels=1", 400},
          Case{"/api/stream?width=100&window=1&channels=-1", 400},
          Case{"/api/stream?width=100&window=1x&channels=1", 400},
          Case{"/api/stream?width=1e2&window=1&channels=1", 400}, Case{"/api/stream?window=1", 400},
          Case{"/nothing.html", 404}, Case{"/../etc/passwd", 404}}) {
        EXPECT_EQ(rig.Get(c.path).status, c.status) << c.path;
    }
    // Read-only: nothing but GET, no bodies.
    for (const char* path : {"/api/status", "/api/stream", "/"}) {
        test::HttpClient c(rig.server->Port());
        ASSERT_TRUE(c.Send(std::string("POST ") + path + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                           std::to_string(rig.server->Port()) + "\r\nContent-Length: 1\r\n\r\nx"));
        const test::Response res = test::ParseResponse(
            c.Read([](const std::string& t) { return test::ParseResponse(t).status != 0; }));
        EXPECT_GE(res.status, 400) << path;
    }
    const test::Response page = rig.Get("/");
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("view.js"), std::string::npos);
}

// One stream too many is told 503 at once, and the status is served all
// the same.
TEST(ViewServer, OneClientTooManyIsRefusedWhileStatusIsServed) {
    Rig rig(2);
    OfferRounds(rig.feed, 0, 3);
    std::atomic<bool> done{false};
    std::vector<std::thread> holders;
    for (int i = 0; i < 2; ++i)
        holders.emplace_back([&] {
            StreamReader r;
            r.Read(rig, "/api/stream?width=50&window=1&channels=1",
                   [&](const std::string&) { return done.load(); });
        });
    const auto until = std::chrono::steady_clock::now() + 15s;
    while (rig.server->Clients() < 2 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(rig.server->Clients(), 2u);

    EXPECT_EQ(rig.Get("/api/stream?width=50&window=1&channels=1").status, 503);
    const test::Response status = rig.Get("/api/status");
    EXPECT_EQ(status.status, 200);
    EXPECT_EQ(Field(status.body, "clients"), "2");

    done = true;
    for (auto& t : holders) t.join();
    while (rig.server->Clients() > 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(rig.server->Clients(), 0u) << "streams ended free their places";
    StreamReader again;
    again.Read(rig, "/api/stream?width=50&window=1&channels=1",
               [](const std::string& t) { return t.find("event: config") != std::string::npos; });
    EXPECT_EQ(again.status, 200);
}

// A listening socket that allows its address to be reused still keeps the
// view off its port.
TEST(ViewServer, PortInUseIsAnError) {
    namespace asio = boost::asio;
    asio::io_context io;
    asio::ip::tcp::acceptor other(io);
    other.open(asio::ip::tcp::v4());
    other.set_option(asio::socket_base::reuse_address(true));
    other.bind({asio::ip::address_v4::loopback(), 0});
    other.listen();
    const std::uint16_t port = other.local_endpoint().port();

    Feed feed(10'000, Scale{}, 3);
    ServerOptions o;
    o.port = port;
    Server s(o, TestSource(), feed);
    try {
        s.Start();
        FAIL() << "bound a port in use";
    } catch (const BindError& e) {
        EXPECT_EQ(e.GetKind(), BindError::Kind::kInUse);
        EXPECT_NE(std::string(e.what()).find(std::to_string(port)), std::string::npos);
    }
    EXPECT_THROW(CheckListen(o), BindError);
    other.close();

    // Two views: the second is refused too.
    Rig first;
    o.port = first.server->Port();
    Server second(o, TestSource(), feed);
    EXPECT_THROW(second.Start(), BindError);
}

TEST(ViewServer, AddressThatIsNoneIsAnError) {
    Feed feed(10'000, Scale{}, 3);
    for (const char* address : {"localhost", "127.0.0.256", ""}) {
        ServerOptions o;
        o.address = address;
        // With the port left to the system, a port in use cannot be the reason for the failure.
        o.port = 0;
        Server s(o, TestSource(), feed);
        try {
            s.Start();
            ADD_FAILURE() << address;
        } catch (const BindError& e) {
            EXPECT_EQ(e.GetKind(), BindError::Kind::kAddress) << address;
        }
    }
}

TEST(ViewServer, StopEndsOpenStreams) {
    auto rig = std::make_unique<Rig>();
    std::thread reader([&] {
        StreamReader r;
        // This reader does not ask to stop by itself, so a stream that ends well before its 15 s
        // are up was ended by the server.
        r.Read(*rig, "/api/stream?width=50&window=1&channels=1",
               [](const std::string&) { return false; });
    });
    const auto until = std::chrono::steady_clock::now() + 15s;
    while (rig->server->Clients() < 1 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(rig->server->Clients(), 1u);
    rig->server->Stop();  // returns once the stream has ended
    // Checked without polling: the count must already be 0 when Stop returns.
    EXPECT_EQ(rig->server->Clients(), 0u);
    // The thread uses *rig, so it has to be joined before rig goes out of scope.
    reader.join();
}

// A stream that asks for a trigger gets the detector's windows: channel 2
// is 2 V but for one sample of -2 V at 150 in each block, so that it rises
// through 0 V at sample 651 (the first after the 500 of the pre-trigger
// half of a 1000-sample window), then once a window at 1651, 2651, ...
TEST(ViewServer, TriggeredStreamsShowTheDetectorsWindows) {
    struct Case {
        const char* mode;
        const char* level;
        const char* state;  // the last trigger event's
        bool triggered;     // frames carry a trigger
        bool oneFrame;      // single: the first window held
    };
    for (const Case c :
         {Case{"normal", "0", "triggered", true, false}, Case{"single", "0", "held", true, true},
          Case{"auto", "5", "rolling", false, false}}) {
        SCOPED_TRACE(c.mode);
        Rig rig;
        std::thread offer = rig.OfferWhenWatched(0, 21);
        StreamReader r;
        r.Read(rig,
               std::string("/api/stream?width=100&window=0.1&channels=2,1&trigger=") + c.mode +
                   "&tch=2&edge=rising&level=" + c.level + "&pre=0.5",
               [&](const std::string& t) {
                   const std::string ev = test::LastEvent(t, "trigger");
                   // Once the feed has all rounds: windows up to 8651's.
                   const std::string status = test::LastEvent(t, "status");
                   return ev.find(std::string("\"state\":\"") + c.state) != std::string::npos &&
                          Field(status, "frames_received") == "63" &&
                          (!c.triggered || Field(ev, "captures") == (c.oneFrame ? "1" : "9"));
               });
        offer.join();
        EXPECT_EQ(r.status, 200);
        const std::string frame = test::LastEvent(r.text, "frame");
        ASSERT_FALSE(frame.empty()) << r.text.substr(0, 2000);
        if (!c.triggered) {
            EXPECT_EQ(frame.find("\"trigger\""), std::string::npos);
            continue;
        }
        EXPECT_EQ(Field(frame, "pre_s"), "0.05");
        EXPECT_EQ(Field(frame, "edge"), "\"rising\"");
        // The newest complete window (normal), or the first (single).
        EXPECT_EQ(Field(frame, "sample"), c.oneFrame ? "651" : "8651");
        EXPECT_EQ(Field(frame, "samples"), c.oneFrame ? "1151" : "9151");
        std::size_t frames = 0;
        for (std::size_t at = r.text.find("event: frame"); at != std::string::npos;
             at = r.text.find("event: frame", at + 1))
            ++frames;
        if (c.oneFrame) {
            EXPECT_EQ(frames, 1u);
        }
        // Channel 2's columns: 2 V but for the -2 V sample just before the
        // event (sample 650, column 49 of the window [151, 1151)).
        const std::vector<std::int16_t> codes = test::Codes(frame);
        ASSERT_EQ(codes.size(), 2u * 2 * 100);
        const Scale s{10.0, 0.0};
        EXPECT_EQ(codes[2 * 49], s.Code(-2.0f));
        EXPECT_EQ(codes[2 * 50], s.Code(2.0f));
        EXPECT_EQ(codes[2 * 48], s.Code(2.0f));
    }
    // What the detector cannot take is refused.
    Rig rig;
    for (const char* q : {"trigger=normal", "trigger=normal&tch=4", "trigger=normal&tch=1&pre=2",
                          "trigger=maybe&tch=1"})
        EXPECT_EQ(rig.Get(std::string("/api/stream?width=100&window=1&channels=1&") + q).status,
                  400)
            << q;
}

}  // namespace
}  // namespace korvat::view
