// `korvat view` and `korvat acquire --view` as a user runs them: what they
// print, their one-line errors, and a recording the view leaves alone.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "sim/simulator.h"
#include "tool/run_tool.h"
#include "view/event_text.h"
#include "view/http_client.h"

namespace korvat::test {
namespace {

// A TCP port on 127.0.0.1 held by a listening socket for the scope.
class HeldPort {
  public:
    HeldPort() {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        listen(fd_, 4);
        socklen_t len = sizeof sa;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
        port_ = ntohs(sa.sin_port);
    }
    ~HeldPort() { close(fd_); }
    std::uint16_t Port() const { return port_; }

  private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

TEST(ViewCli, ServesWhileSamplingAndSaysWhere) {
    Scratch dir;
    const ToolRun r = dir.Run({"view", "--seconds", "1", "--listen", "127.0.0.1:0", "-q"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("view at http://127.0.0.1:"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("built-in simulated board"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("frames received"), std::string::npos) << r.out;
    EXPECT_TRUE(r.err.empty()) << r.err;
}

TEST(ViewCli, FailuresAreOneLine) {
    HeldPort held;
    sim::Config silent;
    silent.answerConnect = false;
    sim::Simulator mute(silent);
    ASSERT_TRUE(mute.Start());
    const std::string muteAt = mute.Address() + ":" + std::to_string(mute.Port());
    struct Case {
        std::vector<std::string> args;
        std::string says;
    };
    const std::vector<Case> cases = {
        {{"view", "--listen", "127.0.0.1:" + std::to_string(held.Port())},
         "is in use: choose another with --listen"},
        {{"acquire", "-o", "x.csv", "--view", "127.0.0.1:" + std::to_string(held.Port())},
         "is in use: choose another with --view"},
        // Refused before anything listens.
        {{"view", "--listen", "0.0.0.0:0"}, "needs a token (--token)"},
        {{"acquire", "-o", "x.csv", "--view", "0.0.0.0:0"}, "needs a token (--view-token)"},
        {{"view", "--listen", "0.0.0.0:0", "--from", "nats://127.0.0.1:1", "--subject", "korvat.x"},
         "needs a token (--token)"},
        {{"view", "--listen", "127.0.0.1:0", "--token", "short"}, "16 to 256"},
        {{"view", "--listen", "127.0.0.1:0", "--allow-host", "a:1"}, "(--allow-host)"},
        {{"view", "--listen", "no-address:8080"}, "no-address"},
        {{"view", "--listen", "127.0.0.1"}, "ADDRESS:PORT"},
        {{"view", "--listen", "127.0.0.1:70000"}, "0 to 65535"},
        {{"view", "--timeout", "0.01", "--listen", "127.0.0.1:0"}, "--timeout must be"},
        // The same bounds as acquire's: no rate a board could not have.
        {{"view", "--rate-hz", "1e9", "--listen", "127.0.0.1:0"}, "--rate-hz"},
        {{"acquire", "-o", "x.csv", "--rate-hz", "1e9"}, "--rate-hz"},
        {{"view", "--listen", "127.0.0.1:0", "--board", muteAt, "--timeout", "0.2"}, muteAt},
        // Before anything waits for a stream, or finds none to wait for.
        {{"view", "--listen", "127.0.0.1:" + std::to_string(held.Port()), "--from",
          "nats://127.0.0.1:1", "--subject", "korvat.x"},
         "is in use"},
    };
    for (const Case& c : cases) {
        Scratch dir;
        std::vector<std::string> args = c.args;
        if (args[0] == "acquire") args[2] = dir.Path("x.csv");
        const ToolRun r = dir.Run(args);
        SCOPED_TRACE(args[0] + " " + args[1] + " " + args[2]);
        EXPECT_NE(r.status, 0);
        ASSERT_EQ(r.ErrLines().size(), 1u) << r.err;
        EXPECT_EQ(r.ErrLines()[0].rfind("korvat: error: ", 0), 0u) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_TRUE(dir.Files().empty()) << "left a file behind";
    }
}

// Shown or not, the recording is the same file.
TEST(ViewCli, AcquireWithTheViewRecordsTheSameFile) {
    Scratch dir;
    const std::vector<std::string> base = {"acquire", "--frames", "20", "--rate", "1", "-c", "1,6"};
    std::vector<std::string> plain = base, shown = base;
    plain.insert(plain.end(), {"-o", dir.Path("plain.csv"), "-q"});
    shown.insert(shown.end(), {"-o", dir.Path("shown.csv"), "--view", "127.0.0.1:0"});
    const ToolRun a = dir.Run(plain);
    ASSERT_EQ(a.status, 0) << a.err;
    const ToolRun b = dir.Run(shown);
    ASSERT_EQ(b.status, 0) << b.err;
    EXPECT_NE(b.err.find("view at http://127.0.0.1:"), std::string::npos) << b.err;
    // The samples, below the header that names the board's port and the start.
    auto samples = [](const std::string& csv) { return csv.substr(csv.find("time [s]")); };
    const std::string plainCsv = ReadFile(dir.Path("plain.csv"));
    ASSERT_NE(plainCsv.find("time [s]"), std::string::npos);
    EXPECT_TRUE(samples(plainCsv) == samples(ReadFile(dir.Path("shown.csv"))))
        << "the view changed the recording";
}

// The page's status names the channels and their units where the recording
// has them, beside the channels, in their order.
TEST(ViewCli, TheStatusCarriesNamesAndUnits) {
    Scratch dir;
    auto run =
        dir.Start({"acquire", "-R", "0", "--seconds", "60", "-c", "3,1", "-o", dir.Path("rec.csv"),
                   "--view", "127.0.0.1:0", "--name", "1=pump", "--unit", "3=bar:2.5:-0.1"});
    std::smatch m;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::string err;
    while (
        !std::regex_search(err = run->Err(), m, std::regex("view at http://127.0.0.1:([0-9]+)/")) &&
        std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_FALSE(m.empty()) << err;
    const Response r = Get(static_cast<std::uint16_t>(std::stoi(m[1])), "/api/status");
    run->Signal(SIGINT);
    ASSERT_EQ(r.status, 200);
    for (const char* part : {"\"channels\":[3,1]", "\"names\":[\"\",\"pump\"]",
                             "\"units\":[{\"unit\":\"bar\",\"scale\":2.5,\"offset\":-0.1},null]"})
        EXPECT_NE(r.body.find(part), std::string::npos) << part << " in " << r.body;
    EXPECT_EQ(run->Wait(20000).code, 0);
}

// Resident memory of a process in KiB (Linux), 0 when unknown.
long ResidentKiB(int pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}

// The attacks seen on a view beside a recording, all at once: endless
// header lines, a dozen clients sending a byte at a time, a foreign Host,
// a Range of many parts. Meanwhile the page, its status and a stream are
// served, memory stays bounded, and the recording loses nothing.
TEST(ViewCli, AttacksLeaveTheRecordingAndOtherClientsAlone) {
    Scratch dir;
    auto run = dir.Start({"acquire", "-R", "1", "--seconds", "6", "-c", "1-4", "-o",
                          dir.Path("rec.csv"), "--view", "127.0.0.1:0"});
    std::smatch m;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::string err;
    while (
        !std::regex_search(err = run->Err(), m, std::regex("view at http://127.0.0.1:([0-9]+)/")) &&
        std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_FALSE(m.empty()) << err;
    const auto port = static_cast<std::uint16_t>(std::stoi(m[1]));
    const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    const long before = ResidentKiB(run->Pid());
    ASSERT_GT(before, 0);

    std::atomic<bool> stop{false};
    std::atomic<long> most{before};
    std::vector<std::thread> attacks;
    attacks.emplace_back([&] {  // endless 8 KB header lines, again and again
        const std::string line = "X-Fill: " + std::string(8192, 'a') + "\r\n";
        while (!stop) {
            HttpClient c(port);
            if (!c.Send("GET / HTTP/1.1\r\n" + host)) continue;
            while (!stop && c.Send(line, std::chrono::seconds(2))) {
            }
        }
    });
    attacks.emplace_back([&] {  // twelve clients, a byte at a time each
        std::vector<std::unique_ptr<HttpClient>> slow;
        const std::string head = "GET /api/status HTTP/1.1\r\n" + host + "\r\n";
        for (std::size_t at = 0; !stop; at = (at + 1) % head.size()) {
            while (slow.size() < 12) slow.push_back(std::make_unique<HttpClient>(port));
            for (auto& c : slow) c->Send(head.substr(at, 1), std::chrono::seconds(1));
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    attacks.emplace_back([&] {  // a foreign Host, and many Ranges
        std::string ranges = "Range: bytes=0-";
        for (int i = 0; i < 1000; ++i) ranges += ",0-";
        while (!stop) {
            EXPECT_EQ(Get(port, "/api/stream?width=100&window=1&channels=1",
                          "Host: evil.example:" + std::to_string(port) + "\r\n")
                          .status,
                      421);
            const Response r = Get(port, "/view.js", ranges + "\r\n");
            EXPECT_EQ(r.status, 200);
            EXPECT_LT(r.body.size(), 1u << 20);
        }
    });
    attacks.emplace_back([&] {
        while (!stop) {
            most = std::max(most.load(), ResidentKiB(run->Pid()));
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });

    // Served meanwhile.
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(Get(port, "/api/status").status, 200);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(Get(port, "/").status, 200);
    const EventRead stream =
        ReadEvents(port, "/api/stream?width=200&window=1&channels=1,4", [](const std::string& t) {
            return t.find("event: frame") != std::string::npos &&
                   t.find("event: frame", t.find("event: frame") + 1) != std::string::npos;
        });
    EXPECT_EQ(stream.status, 200);
    EXPECT_NE(LastEvent(stream.text, "frame"), "");
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(Get(port, "/api/status").status, 200);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    stop = true;
    for (auto& t : attacks) t.join();
    if (!KORVAT_TOOL_SANITIZED) {
        EXPECT_LT(most - before, 64L * 1024)
            << "grew from " << before << " KiB to " << most << " KiB";
    }

    const ToolRun r = run->Wait(60000);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("frames: 3840 received, 0 lost"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("60000 rows x 4 channels"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace korvat::test
