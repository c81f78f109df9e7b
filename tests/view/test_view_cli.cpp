// `korvat view` and `korvat acquire --view` as a user runs them: what they
// print, their one-line errors, and a recording the view leaves alone.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "sim/simulator.h"
#include "tool/run_tool.h"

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
        {{"view", "--listen", "127.0.0.1:" + std::to_string(held.Port())}, "is in use"},
        {{"acquire", "-o", "x.csv", "--view", "127.0.0.1:" + std::to_string(held.Port())},
         "is in use"},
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

}  // namespace
}  // namespace korvat::test
