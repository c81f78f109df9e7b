// The dissector on real traffic: the driver and the simulated board talk
// through a loopback relay that writes every datagram to a capture, which
// tshark then decodes.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "korvat/korvat.h"
#include "pcap_writer.h"
#include "protocol/socket.h"
#include "sim/simulator.h"
#include "support/peer.h"
#include "tshark.h"

namespace {

using korvat::net::SockAddrV4;
using korvat::net::UdpSocket;
using korvat::test::PcapWriter;

// Stands where the board is for the driver and forwards both ways; the
// capture shows the traffic as the driver sent and received it.
class Relay {
  public:
    // Both sockets are opened with port 0 and their real port is read back through LocalPort, so
    // runs side by side do not collide. The capture is held by reference and has to outlive the
    // relay.
    Relay(const SockAddrV4& board, PcapWriter& capture) : board_(board), capture_(capture) {
        korvat::net::Failure f;
        const std::uint32_t loopback = korvat::net::HostToNet32(0x7F000001);
        if (!hostSide_.Open(0, 1 << 20, &f, loopback) || !boardSide_.Open(0, 1 << 20, &f, loopback))
            throw std::runtime_error(std::string("relay: ") + f.what);
        self_ = korvat::net::MakeAddr(loopback, hostSide_.LocalPort());
        // Started last, because Run uses both sockets and self_ as soon as it begins.
        thread_ = std::thread([this] { Run(); });
    }
    // Destroying a std::thread that is still joinable ends the program, so the thread is joined
    // here even when a test fails before Finish.
    ~Relay() { Stop(); }
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;

    std::uint16_t Port() const { return hostSide_.LocalPort(); }
    std::size_t Passed() const { return passed_.load(); }
    // May be called more than once: Finish calls it and the destructor calls it again, when the
    // thread is no longer joinable. Once it returns, nothing writes to the capture any more.
    void Stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }

  private:
    // One thread serves both directions, so buf_, driver_ and the capture need no lock, and
    // packets stand in the capture in the order they were relayed. Each turn empties both sockets
    // without waiting, then waits briefly on the driver's side only; a datagram from the board
    // that arrives meanwhile is picked up on the next turn.
    void Run() {
        while (!stop_.load()) {
            while (hostSide_.WaitReadable(0)) {
                SockAddrV4 from;
                const long n = hostSide_.Receive(buf_, sizeof buf_, &from);
                if (n < 0) continue;
                // The driver's address is not known in advance, so it is learned from what the
                // driver sends, and the board's traffic goes to the latest sender.
                driver_ = from;
                // Recorded as addressed to the relay although it is sent on to the board. The
                // session test relies on this: the relay's port as destination marks a packet from
                // the driver.
                Pass(from, self_, n, boardSide_, board_);
            }
            while (boardSide_.WaitReadable(0)) {
                SockAddrV4 from;
                const long n = boardSide_.Receive(buf_, sizeof buf_, &from);
                // Port 0 means that the driver has not been heard yet. With nowhere to forward it,
                // the datagram is dropped, neither captured nor counted.
                if (n < 0 || driver_.port == 0) continue;
                Pass(self_, driver_, n, hostSide_, driver_);
            }
            hostSide_.WaitReadable(1);
        }
    }
    void Pass(const SockAddrV4& src, const SockAddrV4& dst, long n, UdpSocket& out,
              const SockAddrV4& to) {
        const auto len = static_cast<std::size_t>(n);
        // Written before it is sent, so an answer can't come ahead of its cause in the capture.
        // The count goes up last: a datagram included in Passed has been both recorded and sent.
        capture_.Write(src, dst, buf_, len, PcapWriter::NowMicros());
        out.SendTo(buf_, len, to);
        ++passed_;
    }

    SockAddrV4 board_;
    PcapWriter& capture_;
    UdpSocket hostSide_, boardSide_;
    SockAddrV4 self_, driver_;
    // Larger than any UDP payload over IPv4 (65507 bytes), so no datagram is cut short.
    std::uint8_t buf_[65536];
    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> passed_{0};
    std::thread thread_;
};

// Filled by the driver's callbacks while the test thread polls it, hence the atomics.
struct Seen {
    std::atomic<unsigned> blocks{0};
    std::atomic<unsigned> ipSetted{0};
    std::array<std::atomic<unsigned>, 32> perChannel{};
};

// Channels count from 1, the array from 0. The channel's count is raised before the total, so a
// test that has seen the expected total can rely on the per-channel counts.
void OnBlock(void* user, unsigned short channel, float*, unsigned short) {
    auto* seen = static_cast<Seen*>(user);
    ++seen->perChannel[channel - 1];
    ++seen->blocks;
}

using korvat::test::WaitFor;

// The driver connected to a simulated board through the capturing relay.
class DissectorSim : public ::testing::Test {
  protected:
    // The skip has to happen in SetUp: googletest then leaves out the test body, so no board or
    // relay is started.
    void SetUp() override { KORVAT_NEEDS_TSHARK(); }

    // Starts the board (paced by acknowledgements, digital input on change
    // only), the capture and the relay, and connects the driver.
    void Connect(korvat::sim::Config cfg, const std::string& captureName) {
        cfg.pacing = korvat::sim::Pacing::kAcknowledged;
        cfg.diPeriodMs = 0;
        board = std::make_unique<korvat::sim::Simulator>(cfg);
        std::string why;
        ASSERT_TRUE(board->Start(&why)) << why;
        pcap = dir.File(captureName);
        ASSERT_TRUE(capture.Open(pcap));
        relay = std::make_unique<Relay>(
            korvat::net::MakeAddr(korvat::net::InetAddr(board->Address().c_str()), board->Port()),
            capture);
        k.SetCallBackBrdAIGetData(&OnBlock, &seen);
        k.SetCallBackBrdIPSetted([](void* u) { ++static_cast<Seen*>(u)->ipSetted; }, &seen);
        char ip[] = "127.0.0.1";
        // The driver is given the relay's port instead of the board's, which is what puts the
        // relay in the path.
        ASSERT_EQ(k.UdpServerInit(0, relay->Port(), ip), 1);
        k.SetPellixBrdConnect();
        ASSERT_TRUE(WaitFor([&] { return k.m_bBrdConnected.load() == 1; }, 10000));
    }

    // Stops sampling and closes the capture once every datagram has passed:
    // what the board heard and answered, and dataFrames data frames.
    void Finish(std::uint64_t dataFrames) {
        k.StopSample();
        ASSERT_TRUE(WaitFor([&] { return !board->GetState().sampling; }, 10000));
        // The last datagram passed is the stop command; nothing answers it.
        ASSERT_TRUE(WaitFor(
            [&] {
                // In the session test this is 71 commands (7 plus 64 acknowledgements), 3 replies
                // and 64 data frames: 138 datagrams. The comparison is for equality, so a datagram
                // lost or counted twice on the way ends in a time-out.
                const auto c = board->GetCounters();
                return c.commands + c.replies + dataFrames == relay->Passed();
            },
            10000));
        // The driver is shut down first, then the relay's thread is joined, and only then is the
        // capture closed, so no write can follow Close.
        k.UdpServerDeInit();
        relay->Stop();
        ASSERT_TRUE(capture.Close());
    }

    // Members are destroyed from the bottom up, and the order here depends on it: the driver goes
    // before the Seen its callbacks point to, and the relay before the capture it writes to.
    std::unique_ptr<korvat::sim::Simulator> board;
    korvat::test::ScratchDir dir;
    std::string pcap;
    PcapWriter capture;
    std::unique_ptr<Relay> relay;
    Seen seen;
    CKorvat k;
};

TEST_F(DissectorSim, SessionWithTheSimulatedBoard) {
    korvat::sim::Config cfg;
    // Two rounds of 32 channels make the 64 data frames and blocks expected below.
    cfg.rounds = 2;
    ASSERT_NO_FATAL_FAILURE(Connect(cfg, "sim.pcap"));
    k.SetSampleRate(3);
    k.SetAnalogInputRange(2);
    k.SetPellixBrdDOOutput(0, 0x21);
    // The output is expected back as digital input. Waiting for it, and for the address reply
    // below, fixes the order of the replies compared later.
    ASSERT_TRUE(WaitFor([&] { return k.m_wBrdDIData.load() == 0x21; }, 10000));
    char server[] = "127.0.0.1";
    k.SetPellixBrdServerIPAddress(server, 8001);
    ASSERT_TRUE(WaitFor([&] { return seen.ipSetted.load() == 1; }, 10000));
    k.StartSample();
    ASSERT_TRUE(board->WaitStreamDone(20000));
    ASSERT_TRUE(WaitFor([&] { return seen.blocks.load() == 64; }, 20000));
    ASSERT_NO_FATAL_FAILURE(Finish(64));
    const auto counters = board->GetCounters();
    // Copied before decoding, so the capture is kept even when a later check fails; the scratch
    // directory vanishes with the fixture.
    if (const char* keep = std::getenv("KORVAT_WIRESHARK_KEEP"))
        std::filesystem::copy_file(pcap, keep, std::filesystem::copy_options::overwrite_existing);

    const auto d = korvat::test::Decode(
        pcap, {"udp.dstport", "korvat.kind", "korvat.channel", "korvat.pkg_count",
               "korvat.timer_mark", "korvat.crc.status", "korvat.sample", "_ws.col.Info"});
    EXPECT_EQ(d.errors, "");
    ASSERT_EQ(d.rows.size(), relay->Passed());

    const std::string toBoard = std::to_string(relay->Port());
    std::vector<std::string> commands, replies;
    std::map<std::string, int> unacked;          // channel: data frames not yet acknowledged
    std::set<std::pair<int, int>> data;          // channel, packet count
    std::map<int, std::set<std::string>> marks;  // packet count: timer marks
    std::string lastChannel3Samples;
    std::size_t commandRows = 0, replyRows = 0;
    for (const auto& r : d.rows) {
        // A packet that the dissector did not claim has no kind. The placeholder turns that into a
        // readable failed comparison, where at() would throw.
        const std::string kind = r.count("korvat.kind") ? r.at("korvat.kind") : "(none)";
        const std::string info = r.count("_ws.col.Info") ? r.at("_ws.col.Info") : "";
        SCOPED_TRACE(info);
        EXPECT_EQ(r.count("_ws.expert.message"), 0u);
        ASSERT_EQ(r.count("korvat.crc.status"), 1u);
        EXPECT_EQ(r.at("korvat.crc.status"), "good");
        if (r.at("udp.dstport") == toBoard) {
            ASSERT_EQ(kind, "command");
            ++commandRows;
            if (info.rfind("ack ch ", 0) == 0) {
                EXPECT_EQ(r.at("korvat.channel"), info.substr(7));
                // The count is compared before it is lowered: after one data frame it is 1, which
                // passes and leaves 0. An acknowledgement that comes first finds 0 and fails.
                EXPECT_GT(unacked[info.substr(7)]--, 0) << "an ack before its data frame";
            } else {
                commands.push_back(info);
            }
            continue;
        }
        if (kind == "reply") {
            ++replyRows;
            replies.push_back(info);
            continue;
        }
        ASSERT_EQ(kind, "data");
        const std::string ch = r.at("korvat.channel");
        const int pkg = std::stoi(r.at("korvat.pkg_count"));
        EXPECT_EQ(info, "data ch " + ch + " pkg " + std::to_string(pkg));
        // emplace reports false for a pair already present, so a data frame sent twice fails the
        // test.
        EXPECT_TRUE(data.emplace(std::stoi(ch), pkg).second) << "twice";
        ++unacked[ch];
        marks[pkg].insert(r.at("korvat.timer_mark"));
        // Rows follow capture order, so the value left after the loop belongs to the channel's
        // last frame.
        if (ch == "3") lastChannel3Samples = r.at("korvat.sample");
    }

    EXPECT_EQ(commands,
              (std::vector<std::string>{"connect", "rate 3", "range 2", "output 0x21",
                                        "server address 127.0.0.1:8001", "start", "stop"}));
    EXPECT_EQ(replies,
              (std::vector<std::string>{"connect reply 1", "di reply 0x0021", "address reply 1"}));
    EXPECT_EQ(data.size(), 64u);
    for (int ch = 1; ch <= 32; ++ch)
        for (int pkg = 0; pkg < 2; ++pkg) EXPECT_EQ(data.count({ch, pkg}), 1u) << ch << " " << pkg;
    for (const auto& [ch, n] : unacked) EXPECT_EQ(n, 0) << "channel " << ch << " not acknowledged";
    // One timer mark per round, later rounds later.
    ASSERT_EQ(marks.size(), 2u);
    // A set of one means that all 32 channels of the round carried the same mark. Were a packet
    // count other than 0 or 1 present, one of these lookups would create an empty set and fail.
    ASSERT_EQ(marks[0].size(), 1u);
    ASSERT_EQ(marks[1].size(), 1u);
    // Compared as numbers, since as text "900" would sort after "1000".
    EXPECT_LT(std::stoull(*marks[0].begin()), std::stoull(*marks[1].begin()));
    // The codes of channel 3's last frame, as the driver stored them.
    std::string stored;
    // Index 2 is channel 3. The codes are joined with '|' as Decode has tshark join repeated
    // fields, so codes 5 and 6 would read "5|6".
    for (std::size_t s = 0; s < 500; ++s) {
        if (s > 0) stored += '|';
        stored += std::to_string(k.m_AICode1[2][s]);
    }
    EXPECT_EQ(lastChannel3Samples, stored);
    // What the board counted, the dissector found.
    EXPECT_EQ(commandRows, counters.commands);
    EXPECT_EQ(replyRows, counters.replies);
}

// Corrupted data frames on real traffic: what the dissector calls bad is
// what the board corrupted, and what the driver neither acknowledged nor
// delivered.
TEST_F(DissectorSim, BadFramesAreTheOnesTheDriverDrops) {
    korvat::sim::Config cfg;
    // A corrupted frame gets no acknowledgement, so the board has to run into this time-out for
    // each one; a short one keeps the test quick.
    cfg.ackTimeoutMs = 100;
    cfg.rounds = 4;
    cfg.faults.corrupt = 0.25;
    cfg.faults.seed = 7;
    ASSERT_NO_FATAL_FAILURE(Connect(cfg, "corrupt.pcap"));
    k.StartSample();
    ASSERT_TRUE(board->WaitStreamDone(30000));
    const auto counters = board->GetCounters();
    std::uint64_t corrupted = 0, sent = 0;
    for (const auto& c : counters.channel) corrupted += c.corrupted, sent += c.sent;
    ASSERT_GT(corrupted, 0u) << "the seed corrupts nothing: the test shows nothing";
    // Four rounds of 32 channels are 128 blocks, less the corrupted ones: 30 bad frames would
    // leave 98.
    ASSERT_TRUE(WaitFor([&] { return seen.blocks.load() == 128 - corrupted; }, 20000));
    ASSERT_NO_FATAL_FAILURE(Finish(sent));

    // Decode As: frames with a bad checksum are decoded too.
    const std::string port = std::to_string(relay->Port());
    const auto d = korvat::test::Decode(
        pcap, {"korvat.kind", "korvat.channel", "korvat.code", "korvat.crc.status"},
        {"-d", "udp.port==" + port + ",korvat"});
    EXPECT_EQ(d.errors, "");
    ASSERT_EQ(d.rows.size(), relay->Passed());
    std::array<unsigned, 32> good{}, bad{}, acks{};
    for (const auto& r : d.rows) {
        ASSERT_EQ(r.count("korvat.kind"), 1u);
        const bool ok = r.at("korvat.crc.status") == "good";
        if (r.at("korvat.kind") == "data") {
            // The checksum verdict picks the array to count in; channel 1 is slot 0.
            ++(ok ? good : bad)[std::stoul(r.at("korvat.channel")) - 1];
        } else {
            EXPECT_TRUE(ok);
            if (r.at("korvat.kind") == "command" && r.at("korvat.code") == "0xa002")
                ++acks[std::stoul(r.at("korvat.channel")) - 1];
        }
    }
    for (unsigned ch = 0; ch < 32; ++ch) {
        SCOPED_TRACE("channel " + std::to_string(ch + 1));
        // Three separate witnesses are compared for each channel: the dissector's verdicts, the
        // board's own count of corrupted frames and the blocks the driver delivered.
        EXPECT_EQ(bad[ch], counters.channel[ch].corrupted);
        EXPECT_EQ(good[ch], seen.perChannel[ch].load());
        EXPECT_EQ(acks[ch], good[ch]);
    }
}

}  // namespace
