// The view's server against what any client that reaches its port can send:
// oversized or endless heads, slow and silent clients, clients that never
// read, foreign Host names, a missing token, Range. Each refusal closes the
// connection, and other clients are served throughout. Deadlines are
// shortened here; no test asserts how long anything takes.
#include <gtest/gtest.h>

#include <atomic>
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

using namespace std::chrono_literals;
using test::HttpClient;
using test::Response;

Source ThreeChannels() {
    Source s;
    s.board = "127.0.0.1:8000";
    s.simulated = true;
    s.channels = {1, 2, 3};
    return s;
}

struct Rig {
    Feed feed{10'000, Scale{10.0, 0.0}, 3};
    std::unique_ptr<Server> server;
    explicit Rig(ServerOptions o = {}) {
        o.port = 0;
        server = std::make_unique<Server>(o, ThreeChannels(), feed);
        server->Start();
    }
    std::uint16_t Port() const { return server->Port(); }
    std::string Host() const { return "Host: 127.0.0.1:" + std::to_string(Port()) + "\r\n"; }
    // What a well-behaved client is answered meanwhile.
    int StatusCode() const { return test::Get(Port(), "/api/status").status; }
};

// Sends request, reads the answer and on until the server closes.
Response Exchange(std::uint16_t port, const std::string& request) {
    HttpClient c(port);
    c.Send(request);  // may fail part-way once the server has refused
    Response r = test::ParseResponse(c.Read([](const std::string&) { return false; }));
    r.closed = c.Closed();
    return r;
}

TEST(ViewAttacks, HeadsBeyondTheLimitsAreRefusedAndClosed) {
    Rig rig;
    const std::string host = rig.Host();
    std::string manyFields, bigFields;
    for (int i = 0; i < 101; ++i) manyFields += "X-" + std::to_string(i) + ": 1\r\n";
    for (int i = 0; i < 20; ++i)
        bigFields += "X-" + std::to_string(i) + ": " + std::string(900, 'a') + "\r\n";
    struct Case {
        const char* what;
        std::string request;
        int status;
    };
    const std::vector<Case> cases = {
        {"a long request line", "GET /" + std::string(9000, 'a') + " HTTP/1.1\r\n" + host + "\r\n",
         414},
        {"one long field",
         "GET / HTTP/1.1\r\n" + host + "X: " + std::string(20000, 'a') + "\r\n\r\n", 431},
        {"too many fields", "GET / HTTP/1.1\r\n" + host + manyFields + "\r\n", 431},
        {"too large a head", "GET / HTTP/1.1\r\n" + host + bigFields + "\r\n", 431},
        {"a body", "GET / HTTP/1.1\r\n" + host + "Content-Length: 5\r\n\r\nhello", 413},
        {"a chunked body",
         "GET / HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 413},
        {"another method", "DELETE / HTTP/1.1\r\n" + host + "\r\n", 405},
        {"no Host", "GET / HTTP/1.1\r\n\r\n", 400},
        {"two Hosts", "GET / HTTP/1.1\r\n" + host + host + "\r\n", 400},
        {"a foreign Host", "GET /api/status HTTP/1.1\r\nHost: evil.example\r\n\r\n", 421},
        {"a rebound name",
         "GET /api/status HTTP/1.1\r\nHost: evil.example:" + std::to_string(rig.Port()) +
             "\r\n\r\n",
         421},
        {"no HTTP", "HELLO\r\n\r\n", 400},
        {"an absolute target", "GET http://127.0.0.1/ HTTP/1.1\r\n" + host + "\r\n", 400},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Response r = Exchange(rig.Port(), c.request);
        EXPECT_EQ(r.status, c.status);
        EXPECT_TRUE(r.closed);
        EXPECT_EQ(rig.StatusCode(), 200);
    }
}

// Header lines without end: refused once the head's bound is passed, not
// read on for ever.
TEST(ViewAttacks, EndlessHeaderLinesAreCutAtTheHeadsBound) {
    Rig rig;
    HttpClient c(rig.Port());
    ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\n" + rig.Host()));
    const std::string line = "X: " + std::string(8 * 1024, 'a') + "\r\n";
    std::size_t sent = 0;
    // Sending ends when the server has closed (or after far more than the
    // bound, which fails below).
    while (sent < (64u << 20) && c.Send(line, 2s)) sent += line.size();
    const Response r = test::ParseResponse(c.Read([](const std::string&) { return false; }));
    EXPECT_EQ(r.status, 431);
    EXPECT_TRUE(c.Closed());
    EXPECT_LT(sent, 16u << 20) << "the server read on";
    EXPECT_EQ(rig.StatusCode(), 200);
}

// Clients that send their head a byte at a time, or nothing at all: each
// is closed at its head's deadline however it trickles, and nobody else
// waits for them meanwhile.
TEST(ViewAttacks, SlowAndSilentClientsAreClosedAndStarveNobody) {
    ServerOptions o;
    o.headSeconds = 1;
    Rig rig(o);
    const std::string head =
        "GET /api/status HTTP/1.1\r\n" + rig.Host() + "X: " + std::string(200, 'a') + "\r\n\r\n";
    std::vector<std::unique_ptr<HttpClient>> slow, silent;
    for (int i = 0; i < 12; ++i) {
        slow.push_back(std::make_unique<HttpClient>(rig.Port()));
        silent.push_back(std::make_unique<HttpClient>(rig.Port()));
        ASSERT_TRUE(slow.back()->Connected());
    }
    std::atomic<bool> stop{false};
    std::atomic<int> closed{0};
    std::thread trickle([&] {
        std::vector<bool> gone(slow.size(), false);
        for (std::size_t at = 0; !stop && at < head.size(); ++at) {
            for (std::size_t i = 0; i < slow.size(); ++i)
                if (!gone[i] && !slow[i]->Send(head.substr(at, 1), 2s)) {
                    gone[i] = true;
                    ++closed;
                }
            std::this_thread::sleep_for(50ms);
        }
    });
    // Served meanwhile: the status, the page, a stream.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(rig.StatusCode(), 200);
    EXPECT_EQ(test::Get(rig.Port(), "/").status, 200);
    const test::EventRead stream = test::ReadEvents(
        rig.Port(), "/api/stream?width=50&window=1&channels=1",
        [](const std::string& t) { return !test::LastEvent(t, "status").empty(); });
    EXPECT_EQ(stream.status, 200);
    // The silent ones are closed at their deadline, the slow ones too.
    for (auto& s : silent) {
        s->Read([](const std::string&) { return false; });
        EXPECT_TRUE(s->Closed());
    }
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (closed < 12 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(20ms);
    stop = true;
    trickle.join();
    EXPECT_EQ(closed, 12) << "a slow client kept its connection past the head's deadline";
}

// More connections than the server holds: the one longest over its head
// makes room, so that a new client is served.
TEST(ViewAttacks, ConnectionsBeyondTheBoundMakeRoomForNewOnes) {
    ServerOptions o;
    o.maxClients = 2;
    o.maxConnections = 8;
    Rig rig(o);
    std::vector<std::unique_ptr<HttpClient>> idle;
    for (int i = 0; i < 20; ++i) {
        idle.push_back(std::make_unique<HttpClient>(rig.Port()));
        ASSERT_TRUE(idle.back()->Send("G"));
    }
    EXPECT_EQ(rig.StatusCode(), 200);
    // The first ones gave way.
    idle.front()->Read([](const std::string&) { return false; });
    EXPECT_TRUE(idle.front()->Closed());
}

// A stream whose client never reads: its updates are dropped while one
// write is under way, and it is closed at the write's deadline; another
// stream goes on.
TEST(ViewAttacks, AClientThatNeverReadsIsDroppedAndOthersGoOn) {
    ServerOptions o;
    o.writeSeconds = 1;
    Rig rig(o);
    std::atomic<bool> stop{false};
    std::thread offer([&] {
        std::vector<acquire::Block> round(3);
        for (std::uint64_t r = 0; !stop; ++r) {
            for (unsigned c = 0; c < 3; ++c) {
                round[c].channel = static_cast<std::uint16_t>(c + 1);
                round[c].round = r;
                for (unsigned i = 0; i < acquire::kSamplesPerBlock; ++i)
                    round[c].volts[i] = static_cast<float>((r * 7 + i * 13 + c) % 200) / 10 - 10;
            }
            rig.feed.Offer(round.data(), round.size());
            std::this_thread::sleep_for(5ms);
        }
    });
    const std::string stream =
        "GET /api/stream?width=4000&window=10&channels=1,2,3 HTTP/1.1\r\n" + rig.Host() + "\r\n";
    HttpClient deaf(rig.Port(), 4096);
    ASSERT_TRUE(deaf.Send(stream));
    HttpClient reader(rig.Port());
    ASSERT_TRUE(reader.Send(stream));
    // The reader reads on until the deaf one is gone, then sees frames still.
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (rig.server->Clients() != 1 && std::chrono::steady_clock::now() < until)
        reader.Read([](const std::string&) { return false; }, 200ms);
    EXPECT_EQ(rig.server->Clients(), 1u) << "the client that never reads was kept";
    const std::size_t seen = reader.Read([](const std::string&) { return true; }).size();
    const std::string& after = reader.Read(
        [&](const std::string& t) { return t.find("event: frame", seen) != std::string::npos; });
    EXPECT_NE(after.find("event: frame", seen), std::string::npos);
    EXPECT_FALSE(reader.Closed());
    EXPECT_EQ(rig.StatusCode(), 200);
    stop = true;
    offer.join();
}

TEST(ViewAttacks, RangeIsNotHonoured) {
    Rig rig;
    const Response whole = test::Get(rig.Port(), "/view.js");
    ASSERT_EQ(whole.status, 200);
    std::string ranges = "Range: bytes=0-";
    for (int i = 0; i < 800; ++i) ranges += ",0-";
    const Response ranged = test::Get(rig.Port(), "/view.js", ranges + "\r\n");
    EXPECT_EQ(ranged.status, 200);
    EXPECT_EQ(ranged.body.size(), whole.body.size());
    EXPECT_EQ(ranged.Header("Content-Range"), "");
}

// With a token, nothing is served without it; the page's URL carries it
// once, and its cookie carries it on.
TEST(ViewAttacks, WithATokenEveryRequestNeedsIt) {
    ServerOptions o;
    o.token = "0123456789abcdef-token";
    o.allowHosts = {"scope.lab"};
    Rig rig(o);
    const std::string port = std::to_string(rig.Port());
    for (const char* path : {"/", "/view.js", "/api/status", "/api/stream?width=50&window=1"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(test::Get(rig.Port(), path).status, 403);
        EXPECT_EQ(test::Get(rig.Port(),
                            std::string(path) + (std::string(path).find('?') == std::string::npos
                                                     ? "?token=wrong"
                                                     : "&token=wrong"))
                      .status,
                  403);
    }
    const Response page = test::Get(rig.Port(), "/?token=0123456789abcdef-token");
    EXPECT_EQ(page.status, 200);
    const std::string cookie = page.Header("Set-Cookie");
    EXPECT_EQ(cookie.rfind("korvat_token=0123456789abcdef-token;", 0), 0u) << cookie;
    EXPECT_NE(cookie.find("HttpOnly"), std::string::npos) << cookie;
    EXPECT_NE(cookie.find("SameSite=Strict"), std::string::npos) << cookie;
    const std::string withCookie = "Cookie: korvat_token=0123456789abcdef-token\r\n";
    EXPECT_EQ(test::Get(rig.Port(), "/view.js", withCookie).status, 200);
    EXPECT_EQ(test::Get(rig.Port(), "/api/status", withCookie).status, 200);
    // An allowed name is served, with the token too; another is not.
    EXPECT_EQ(test::Get(rig.Port(), "/api/status", withCookie + "Host: scope.lab:" + port + "\r\n")
                  .status,
              200);
    EXPECT_EQ(test::Get(rig.Port(), "/api/status", withCookie + "Host: scope.lab2:" + port + "\r\n")
                  .status,
              421);
}

// Keep-alive as browsers use it: several requests on one connection.
TEST(ViewAttacks, ManyRequestsOnOneConnectionAreAnswered) {
    Rig rig;
    HttpClient c(rig.Port());
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(c.Send("GET /api/status HTTP/1.1\r\n" + rig.Host() + "\r\n"));
        std::size_t n = 0;
        c.Read([&](const std::string& t) {
            n = 0;
            for (std::size_t at = t.find("HTTP/1.1 200"); at != std::string::npos;
                 at = t.find("HTTP/1.1 200", at + 1))
                ++n;
            return n > static_cast<std::size_t>(i);
        });
        EXPECT_EQ(n, static_cast<std::size_t>(i + 1));
    }
    EXPECT_FALSE(c.Closed());
}

}  // namespace
}  // namespace korvat::view
