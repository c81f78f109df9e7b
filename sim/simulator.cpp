/*
 * Runs a simulated board on one thread that answers commands and streams data frames over UDP. Run
 * loops through Drain, which reads datagrams and passes them to Handle, then a pump that makes the
 * frames due, then UpdateDone and a short wait. SendFrame takes the codes, draws a fate from the
 * fault plan and sends, holds back or withholds the frame. The mutex guards what callers can read
 * or change; the sockets and pacing fields belong to the thread while it runs. Open must finish
 * before the thread starts, and Stop joins it before closing the sockets.
 */
#include "sim/simulator.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "protocol/frame.h"
#include "protocol/socket.h"
#include "sim/addresses.h"
#include "sim/faults.h"

namespace korvat::sim {

namespace {
using Clock = std::chrono::steady_clock;
using namespace korvat::frame;

// Longest the thread waits before looking at its stop flag again.
constexpr int kMaxWaitMs = 5;
// Room for a burst of acknowledgements and commands.
constexpr int kRcvBufBytes = 1 << 20;
// A real-time stream further behind than this skips ahead instead of bursting.
constexpr auto kMaxLag = std::chrono::milliseconds(500);

std::string Dotted(std::uint32_t addrNetOrder) {
    char text[32];
    net::FormatAddr(net::MakeAddr(addrNetOrder, 0), text, sizeof text);
    std::string s(text);
    return s.substr(0, s.rfind(':'));
}

// The address stays in network order and only the port is converted, which matches what Local()
// returns.
Endpoint EndpointOf(const net::SockAddrV4& a) {
    return {a.addr, net::NetToHost16(a.port)};
}

std::string HostPort(const net::SockAddrV4& a) {
    char text[32];
    net::FormatAddr(a, text, sizeof text);
    return text;
}
}  // namespace

struct Simulator::Impl {
    // plan is built from cfg.faults rather than from the moved-from argument, so cfg has to stay
    // declared before plan.
    explicit Impl(Config c) : cfg(std::move(c)), plan(cfg.faults) {}

    // Const after construction, so the board thread and the callers read it without the lock.
    const Config cfg;

    // Shared with the caller's threads.
    mutable std::mutex lock;
    // The copy callers see. The thread works from its own fields (rate, port, di and so on) and
    // copies changes here under the lock.
    State state;
    Counters counters;
    std::vector<SentFrame> record;
    FaultPlan plan;
    // Set by UpdateDone, cleared by the next CMD_START_SAMPLE, polled by WaitStreamDone.
    bool streamDone = false;
    std::string foreignAddress;
    std::atomic<bool> stop{false};
    std::thread thread;

    // The board thread's own.
    std::unique_ptr<net::UdpSocket> socket;
    net::UdpSocket foreign;
    net::SockAddrV4 host;
    // Counts from 0 at each CMD_START_SAMPLE and is never reset by a restart fault; only the
    // numbers in the frames are, through countBase.
    std::uint64_t round = 0;    // next round to generate
    Clock::time_point nextDue;  // real-time pacing: when the next round is due
    Clock::time_point nextDi;
    // Acknowledged pacing: acks owed for frames sent, acks received.
    std::int64_t acksOwed = 0;
    // Acks are only counted, not matched to frames, so forgetting the missing ones means setting
    // this equal to acksOwed.
    std::int64_t acksIn = 0;
    // Time of the last acknowledgement or batch of frames; the ack time-outs are measured from
    // here.
    Clock::time_point lastProgress;
    std::uint32_t addr = 0;  // network order
    unsigned rate = 1;
    unsigned range = 1;
    unsigned channel = 1;  // next channel of the round (acknowledged pacing)
    std::uint16_t port = 0;
    Endpoint foreignLocal;
    std::uint16_t di = 0;
    std::uint16_t heldChannel = 0;
    bool foreignOpen = false;
    bool hostKnown = false;
    bool sampling = false;
    // At most one frame is held: SendFrame flushes the old one before it holds another.
    bool holding = false;  // a frame held back, to be sent after the next one
    // Stream faults: which have happened since Start, and their effects.
    bool jumpFired = false;
    bool restartFired = false;
    bool stallFired = false;
    bool dieFired = false;
    bool stalled = false;
    bool dead = false;
    Clock::time_point stallEnd;
    std::uint64_t countBase = 0;  // the round that counts as 0 (after a restart)
    std::uint8_t held[kDataFrameSize] = {};
    std::uint8_t frame[kDataFrameSize] = {};
    // Takes the corrupted copy of a frame, so that the good bytes in frame stay as built.
    std::uint8_t spare[kDataFrameSize] = {};
    std::int16_t codes[kSamplesPerBlock] = {};
    std::uint8_t rx[kRcvBufSize] = {};

    bool Open(std::string* error, net::FailureKind* failure);
    void Run();
    void Drain();
    void Handle(std::size_t n, const net::SockAddrV4& source);
    void Move();
    void SetDi(std::uint16_t value);
    void SendReply(net::UdpSocket& from, std::uint16_t cmd, std::uint16_t value);
    void Tapped(const Endpoint& from, const Endpoint& to, const std::uint8_t* data,
                std::size_t len) const {
        if (cfg.tap) cfg.tap->Datagram(from, to, data, len);
    }
    Endpoint Local() const { return {addr, port}; }
    // Takes the lock for the counter, and the mutex is not recursive: callers must have released
    // it. ch counts from 1. Acks owed are left to the caller, since a corrupted frame owes none.
    void Send(const std::uint8_t* data, std::size_t len, unsigned ch) {
        socket->SendTo(data, len, host);
        Tapped(Local(), EndpointOf(host), data, len);
        std::lock_guard<std::mutex> g(lock);
        ++counters.channel[ch - 1].sent;
    }
    void SendFrame(std::uint64_t r, unsigned ch);
    void SendStray(unsigned ch, std::uint32_t pkgCnt);
    void FlushHeld();
    void PumpRealTime(Clock::time_point now);
    void PumpAcknowledged(Clock::time_point now);
    void RoundBegins(Clock::time_point t);
    bool Quiet(Clock::time_point now);
    // True once the round limit is reached or an unlooped recording has been played through. With
    // cfg.rounds 0 and no recording it stays false, and the stream runs until stopped.
    bool LimitReached() const {
        return (cfg.rounds != 0 && round >= cfg.rounds) ||
               (cfg.replay && !cfg.loop && round >= cfg.replay->Rounds());
    }
    // Samples per second per channel of what is played.
    double PlayedRate() const { return cfg.replay ? cfg.replay->SampleRate() : SampleRate(rate); }
    // Microseconds from the start of streaming to a round's first sample.
    std::uint32_t Mark(std::uint64_t counted) const {
        if (!cfg.replay) return TimerMark(rate, counted);
        const double us = static_cast<double>(counted) * kSamplesPerBlock * 1e6 / PlayedRate();
        return static_cast<std::uint32_t>(static_cast<std::uint64_t>(us) & 0xFFFFFFFFu);
    }
    // The codes of channel ch in round r into codes; false if nothing is sent.
    bool Codes(std::uint64_t r, unsigned ch);
    // Clamped at 0 because a host may send more acks than are owed; a negative value would widen
    // the window.
    std::int64_t InFlight() const { return std::max<std::int64_t>(0, acksOwed - acksIn); }
    void UpdateDone();
};

// Checks the configuration, binds both sockets, then resets the stream faults and publishes a new
// State. It runs on the caller's thread before the board thread exists, so only the shared fields
// need the lock.
bool Simulator::Impl::Open(std::string* error, net::FailureKind* failure) {
    net::Failure f;
    // Holds f by reference, so the kind reported is that of the last socket failure, if there was
    // one.
    auto fail = [error, failure, &f](std::string why) {
        if (error) *error = std::move(why);
        if (failure) *failure = f.kind;
        return false;
    };
    if (!net::ParseIpv4(cfg.address.c_str(), &addr))
        return fail("simulator address '" + cfg.address + "' is not dotted-decimal IPv4");
    if (!IsLoopback(addr))
        return fail("simulator address " + cfg.address + " is not in 127.0.0.0/8");
    if (cfg.rateCode >= kRateCodes || cfg.rangeCode >= kRangeCodes)
        return fail("simulator rate or range code out of range");
    socket = std::make_unique<net::UdpSocket>();
    if (!socket->Open(cfg.port, kRcvBufBytes, &f, addr))
        return fail("cannot bind the simulator to " + cfg.address + ":" + std::to_string(cfg.port) +
                    ": " + f.what);
    // Read back from the socket because cfg.port may be 0, in which case the system chose the
    // port.
    port = socket->LocalPort();

    std::uint32_t fa = 0;
    if (cfg.foreignAddress.empty()) {
        // Next address on the same /24, skipping .0 and .255.
        std::uint32_t h = net::NetToHost32(addr);
        // The result always differs from the board's own last byte: 1 gives 2, 253 gives 254, and
        // 254 wraps round to 1.
        const std::uint32_t last = ((h & 0xFF) % 254) + 1;
        fa = net::HostToNet32((h & 0xFFFFFF00u) | last);
    } else if (!net::ParseIpv4(cfg.foreignAddress.c_str(), &fa) || !IsLoopback(fa) || fa == addr) {
        // The board's socket is already bound here; closing it frees the port for another Start.
        socket->Close();
        return fail("foreign address '" + cfg.foreignAddress +
                    "' must be another address in 127.0.0.0/8");
    }
    foreignOpen = foreign.Open(0, 0, &f, fa);
    if (foreignOpen) foreignLocal = {fa, foreign.LocalPort()};
    // A failed foreign bind matters only if stray frames are configured. Otherwise the board runs
    // on, and foreignOpen keeps SendFrame from making any.
    if (!foreignOpen && cfg.faults.foreign > 0) {
        socket->Close();
        return fail("cannot bind the foreign address " + Dotted(fa) + ": " + f.what);
    }
    rate = cfg.rateCode;
    range = cfg.rangeCode;
    if (cfg.replay) {
        // What the recording was made with, until the host says otherwise.
        range = cfg.replay->RangeCode();
        // Looks for the rate code whose sample rate equals the recording's; if none does, the
        // configured code stays.
        for (unsigned c = 0; c < kRateCodes; ++c)
            if (SampleRate(c) == cfg.replay->SampleRate()) rate = c;
    }
    // Reset here and not at CMD_START_SAMPLE, so each stream fault happens at most once per Start,
    // however often the host restarts the stream.
    jumpFired = restartFired = stallFired = dieFired = false;
    stalled = dead = false;
    countBase = 0;
    std::lock_guard<std::mutex> g(lock);
    foreignAddress = Dotted(fa);
    state = State{};
    state.running = true;
    state.rateCode = rate;
    state.rangeCode = range;
    state.address = Dotted(addr);
    state.port = port;
    return true;
}

// Commands are drained before frames are made, so a stop or a parameter change takes effect before
// the next batch. The wait never exceeds kMaxWaitMs, which bounds how long Stop waits for an idle
// loop.
void Simulator::Impl::Run() {
    const auto diPeriod = std::chrono::milliseconds(cfg.diPeriodMs);
    nextDi = Clock::now() + diPeriod;
    while (!stop.load(std::memory_order_relaxed)) {
        Drain();
        const auto now = Clock::now();
        if (hostKnown && cfg.diPeriodMs > 0 && now >= nextDi && !Quiet(now)) {
            SendReply(*socket, RPL_DI_DATA, di);
            nextDi = now + diPeriod;
        }
        int waitMs = kMaxWaitMs;
        if (sampling && hostKnown && !dead) {
            if (cfg.pacing == Pacing::kRealTime) {
                PumpRealTime(now);
                // Rounded up so that a fraction of a millisecond does not become a zero wait: 2.3
                // ms ahead waits 3 ms, 40 ms ahead waits 5.
                const auto ahead =
                    std::chrono::ceil<std::chrono::milliseconds>(nextDue - Clock::now());
                waitMs = static_cast<int>(std::clamp<std::int64_t>(ahead.count(), 0, kMaxWaitMs));
            } else {
                PumpAcknowledged(now);
                waitMs = 1;
            }
        }
        UpdateDone();
        if (waitMs > 0) socket->WaitReadable(waitMs);
    }
    // No further frame will come to release a held one, so it goes out now, while the socket is
    // still open.
    FlushHeld();
}

// Empties the socket without blocking. The socket pointer is read afresh on each pass because
// Handle may replace it through Move.
void Simulator::Impl::Drain() {
    while (socket->WaitReadable(0)) {
        net::SockAddrV4 source;
        const long n = socket->Receive(rx, sizeof rx, &source);
        if (n == net::UdpSocket::kClosed) return;
        // The tap comes before the Quiet check, so a capture also shows datagrams the board
        // ignores.
        if (n >= 0) Tapped(EndpointOf(source), Local(), rx, static_cast<std::size_t>(n));
        // Datagrams are read and thrown away while quiet; left queued, they would be answered as
        // soon as the stall ended. A dead board ignores even a stop command.
        if (Quiet(Clock::now())) {
            // The link is down: nothing gets through.
            std::lock_guard<std::mutex> g(lock);
            ++counters.unheard;
            continue;
        }
        if (n < 0) {
            std::lock_guard<std::mutex> g(lock);
            ++counters.badDatagrams;
            continue;
        }
        Handle(static_cast<std::size_t>(n), source);
    }
}

// Validates the frame in rx, makes its sender the host, then acts on the command. The lock is held
// in short scopes because SendReply, Send and FlushHeld take it themselves.
void Simulator::Impl::Handle(std::size_t n, const net::SockAddrV4& source) {
    const std::uint8_t* b = rx;
    auto bad = [this] {
        std::lock_guard<std::mutex> g(lock);
        ++counters.badDatagrams;
    };
    if (n < kPosCmd + 2 || ReadWord(b, kPosSync) != SYNC_FRAME) return bad();
    const std::uint16_t addrSel = ReadWord(b, kPosAddr);
    const std::uint16_t cmd = ReadWord(b, kPosCmd);
    const bool addressCmd = cmd == CMD_SET_LOCAL_IP || cmd == CMD_SET_SERVER_IP;
    // The address commands have a fixed CRC position; for the others it follows from the received
    // Len. That value comes from the sender, so it is checked against n before the CRC is read.
    const std::size_t crcPos = addressCmd ? kAddrCmdCrcPos : CommandCrcPos(ReadWord(b, kPosLen));
    if (crcPos + 2 > n || !CrcMatches(b, crcPos)) return bad();

    // Any valid command, acknowledgements included, redirects the replies and the stream to its
    // sender.
    host = source;
    hostKnown = true;
    // Bytes 8 and 9 hold the value; a shorter frame counts as 0.
    const std::uint16_t word = n >= 10 ? ReadWord(b, 8) : 0;
    {
        std::lock_guard<std::mutex> g(lock);
        ++counters.commands;
        state.hostKnown = true;
        state.host = HostPort(source);
    }
    switch (cmd) {
        case CMD_DATA_ACK:
            if (addrSel >= 1 && addrSel <= kChannels) {
                ++acksIn;
                lastProgress = Clock::now();
                std::lock_guard<std::mutex> g(lock);
                ++counters.channel[addrSel - 1].acks;
            }
            break;
        case CMD_BRD_CONNECT:
            if (cfg.answerConnect) SendReply(*socket, RPL_BRD_CONNECTED, 1);
            break;
        case CMD_SET_LOCAL_IP:
            Move();
            break;
        case CMD_SET_SERVER_IP: {
            // One byte longer than the field and zeroed, so the text is terminated even when the
            // field is full.
            char text[kAddrTextSize + 1] = {};
            std::memcpy(text, b + 10, kAddrTextSize);
            {
                std::lock_guard<std::mutex> g(lock);
                state.serverAddress = text;
                state.serverPort = word;
            }
            SendReply(*socket, RPL_IP_SETTED, 1);
            break;
        }
        case CMD_DO_OUTPUT: {
            const auto value = static_cast<std::uint8_t>(word & 0xFF);
            {
                std::lock_guard<std::mutex> g(lock);
                state.digitalOutput = value;
            }
            SetDi(value);  // DO is wired to DI
            break;
        }
        case CMD_SET_PARAM:
            if (addrSel == ADDR_RATE && word < kRateCodes) {
                rate = word;
            } else if (addrSel == ADDR_RANGE && word < kRangeCodes) {
                range = word;
            } else {
                break;  // not a code of this board: ignored
            }
            {
                std::lock_guard<std::mutex> g(lock);
                state.rateCode = rate;
                state.rangeCode = range;
            }
            break;
        case CMD_START_SAMPLE: {
            // Sends a frame left over from the previous stream before the ack counts are zeroed,
            // so that it does not take up room in the new window.
            FlushHeld();
            sampling = true;
            round = 0;
            channel = 1;
            countBase = 0;
            nextDue = Clock::now();
            lastProgress = nextDue;
            acksOwed = acksIn = 0;
            std::lock_guard<std::mutex> g(lock);
            state.sampling = true;
            state.roundsThisStart = 0;
            streamDone = false;
            ++counters.starts;
            break;
        }
        case CMD_STOP_SAMPLE: {
            FlushHeld();
            sampling = false;
            std::lock_guard<std::mutex> g(lock);
            state.sampling = false;
            break;
        }
        default:
            break;  // a command this board does not know
    }
}

// Binds the new socket before giving up the old one, so a refused move leaves the board reachable
// where it was.
void Simulator::Impl::Move() {
    // The CRC check has made sure all 28 bytes are there.
    const std::uint16_t newPort = ReadWord(rx, 8);
    char text[kAddrTextSize + 1] = {};
    std::memcpy(text, rx + 10, kAddrTextSize);
    std::uint32_t newAddr = 0;
    const bool acceptable = AcceptableMove(text, newPort, &newAddr);
    // Already there: confirm without binding a second socket to an address this board holds
    // itself.
    if (acceptable && newAddr == addr && newPort == port) {
        SendReply(*socket, RPL_IP_SETTED, 1);
        return;
    }
    auto fresh = std::make_unique<net::UdpSocket>();
    net::Failure f;
    if (!acceptable || !fresh->Open(newPort, kRcvBufBytes, &f, newAddr)) {
        {
            std::lock_guard<std::mutex> g(lock);
            ++counters.refusedMoves;
        }
        SendReply(*socket, RPL_IP_SETTED, 0);
        return;
    }
    // From here on replies leave from the new address, including the confirmation below. Datagrams
    // still unread on the old socket are lost.
    socket->Close();
    socket = std::move(fresh);
    addr = newAddr;
    port = newPort;
    {
        std::lock_guard<std::mutex> g(lock);
        ++counters.moves;
        state.address = Dotted(addr);
        state.port = port;
    }
    SendReply(*socket, RPL_IP_SETTED, 1);
}

// Replies only if the value changed; an unchanged one is left to the periodic reply in Run.
void Simulator::Impl::SetDi(std::uint16_t value) {
    const bool changed = value != di;
    di = value;
    {
        std::lock_guard<std::mutex> g(lock);
        state.digitalInput = di;
    }
    if (changed) SendReply(*socket, RPL_DI_DATA, di);
}

// Does nothing until a command has made a host known. Takes the lock, so it must be called without
// it.
void Simulator::Impl::SendReply(net::UdpSocket& from, std::uint16_t cmd, std::uint16_t value) {
    if (!hostKnown) return;
    std::uint8_t buf[kReplyFrameSize];
    const std::size_t len = BuildReply(buf, cmd, value);
    from.SendTo(buf, len, host);
    Tapped(Local(), EndpointOf(host), buf, len);
    std::lock_guard<std::mutex> g(lock);
    ++counters.replies;
}

// With a recording, a lost round or block returns false, while a channel that was never recorded
// sends zeros. Rounds wrap for looping: with 3 recorded rounds, round 7 plays round 1.
bool Simulator::Impl::Codes(std::uint64_t r, unsigned ch) {
    if (!cfg.replay) {
        BlockCodes(cfg.signalSeed, ch, range, rate, r, codes, cfg.flat);
        return true;
    }
    const Replay& play = *cfg.replay;
    const std::uint64_t at = r % play.Rounds();
    if (play.RoundLost(at)) return false;
    if (const std::int16_t* b = play.Block(at, ch)) {
        std::memcpy(codes, b, sizeof codes);
        return true;
    }
    if (play.Has(ch)) return false;  // lost in the recording
    std::fill(std::begin(codes), std::end(codes), std::int16_t{0});
    return true;
}

// Builds one frame, draws its fate, books it and carries the fate out. A block lost in the
// recording returns before the draw, so it is neither counted as generated nor uses up a fate.
void Simulator::Impl::SendFrame(std::uint64_t r, unsigned ch) {
    if (!Codes(r, ch)) return;
    // After a restart at round 100, round 103 carries packet count 3 and the matching timer mark.
    const std::uint64_t counted = r - countBase;
    auto pkgCnt = static_cast<std::uint32_t>(counted);
    // Only channel 1's frame carries the outlier; the other channels of that round keep the normal
    // count.
    if (ch == 1 && !jumpFired && r == cfg.stream.jumpAt) {
        jumpFired = true;
        pkgCnt = cfg.stream.jumpTo;
    }
    const std::size_t len =
        BuildDataFrame(frame, static_cast<std::uint16_t>(ch), pkgCnt, Mark(counted), codes);
    SentFrame sent;
    sent.channel = static_cast<std::uint16_t>(ch);
    sent.round = r;
    sent.pkgCnt = pkgCnt;
    // The host's range command does not alter a recording, so the record names the range the
    // played codes were made with.
    sent.rangeCode = static_cast<std::uint8_t>(cfg.replay ? cfg.replay->RangeCode() : range);
    sent.rateCode = static_cast<std::uint8_t>(rate);
    bool stray = false;
    {
        std::lock_guard<std::mutex> g(lock);
        // Drawn under the lock because SetFaults may change the plan from another thread at any
        // moment.
        sent.fate = plan.Decide();
        if (sent.fate == Fate::kCorrupted) {
            std::memcpy(spare, frame, len);
            // Past the header: a flipped Len would move the CRC the host checks.
            plan.Corrupt(spare, len, kHeaderSize, &sent.burstBit, &sent.burstLen);
        }
        stray = foreignOpen && plan.Foreign();
        ChannelCounters& c = counters.channel[ch - 1];
        ++c.generated;
        switch (sent.fate) {
            case Fate::kDropped:
                ++c.dropped;
                break;
            case Fate::kCorrupted:
                ++c.corrupted;
                break;
            case Fate::kDuplicated:
                ++c.duplicated;
                break;
            case Fate::kReordered:
                ++c.reordered;
                break;
            case Fate::kSent:
                break;
        }
        if (cfg.record) {
            sent.hash = BlockHash(codes);
            record.push_back(sent);
        }
    }
    // A second switch, after the lock is released, because Send and FlushHeld lock it again. A
    // dropped or corrupted frame adds nothing to acksOwed, since the host has nothing valid to
    // acknowledge.
    switch (sent.fate) {
        case Fate::kDropped:
            break;
        case Fate::kCorrupted:
            Send(spare, len, ch);
            break;
        case Fate::kDuplicated:
            Send(frame, len, ch);
            Send(frame, len, ch);
            acksOwed += 2;
            break;
        case Fate::kReordered:
            // An earlier held frame goes out first; otherwise the copy below would overwrite it.
            FlushHeld();
            std::memcpy(held, frame, len);
            heldChannel = static_cast<std::uint16_t>(ch);
            holding = true;
            break;
        case Fate::kSent:
            Send(frame, len, ch);
            ++acksOwed;
            break;
    }
    // This frame has had its turn, so the one held before it follows: 4 held, then 5, arrives as
    // 5, 4. A dropped frame releases it too.
    if (sent.fate != Fate::kReordered) FlushHeld();
    if (stray) SendStray(ch, pkgCnt);
}

void Simulator::Impl::SendStray(unsigned ch, std::uint32_t pkgCnt) {
    // Valid frames that would mislead the host if it took them.
    std::uint8_t buf[kDataFrameSize];
    std::size_t len = 0;
    switch (plan.Pick(3)) {
        case 0: {
            std::int16_t wrong[kSamplesPerBlock];
            // Each code is complemented, so every sample differs from the real one: 5 becomes -6.
            for (unsigned s = 0; s < kSamplesPerBlock; ++s)
                wrong[s] = static_cast<std::int16_t>(~codes[s]);
            len = BuildDataFrame(buf, static_cast<std::uint16_t>(ch), pkgCnt + 1, 0, wrong);
            break;
        }
        case 1:
            len = BuildReply(buf, RPL_BRD_CONNECTED, 0);
            break;
        default:
            len = BuildReply(buf, RPL_DI_DATA, static_cast<std::uint16_t>(~di));
            break;
    }
    // Leaves from the foreign socket and is counted apart; it changes neither the channel's sent
    // count nor acksOwed.
    foreign.SendTo(buf, len, host);
    Tapped(foreignLocal, EndpointOf(host), buf, len);
    std::lock_guard<std::mutex> g(lock);
    ++counters.foreign;
}

// Sends the held frame, if there is one, and only then counts its ack as owed. Called wherever no
// next frame may follow: at the end of a round or stream, on a full window, and at a stall, death,
// start or stop.
void Simulator::Impl::FlushHeld() {
    if (!holding) return;
    holding = false;
    Send(held, kDataFrameSize, heldChannel);
    ++acksOwed;
}

// Makes every round whose due time has passed, so a late pass catches up with several rounds. The
// due time moves by whole periods and not from now, which keeps small delays from adding up.
void Simulator::Impl::PumpRealTime(Clock::time_point now) {
    const auto period = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(static_cast<double>(kSamplesPerBlock) / PlayedRate()));
    if (now - nextDue > kMaxLag) {
        // Stalled (a debugger, a loaded machine): carry on from now.
        std::lock_guard<std::mutex> g(lock);
        ++counters.overruns;
        // Only the schedule moves. round is untouched, so the packet counts run on without a gap.
        nextDue = now;
    }
    while (now >= nextDue && !LimitReached() && !stop.load(std::memory_order_relaxed)) {
        // Given the due time, not the present, so a stall's length is measured on the stream's own
        // schedule.
        RoundBegins(nextDue);
        if (dead) break;
        if (Quiet(nextDue)) {
            // Sampled all the same, never sent.
            ++round;
            nextDue += period;
            std::lock_guard<std::mutex> g(lock);
            ++counters.silencedRounds;
            state.roundsThisStart = round;
            continue;
        }
        for (unsigned ch = 1; ch <= kChannels; ++ch) SendFrame(round, ch);
        // Keeps a reordered last channel within its round instead of holding it for a whole
        // period.
        FlushHeld();
        ++round;
        nextDue += period;
        std::lock_guard<std::mutex> g(lock);
        ++counters.rounds;
        state.roundsThisStart = round;
    }
}

// Sends frames until the window is full. channel and round keep their place between calls, so a
// round may be spread over several passes. With a window of 64, 70 owed and 10 acknowledged, 4
// more frames fit.
void Simulator::Impl::PumpAcknowledged(Clock::time_point now) {
    if (Quiet(now)) return;
    // A configured window of 0 counts as 1; otherwise no frame could ever be sent.
    const auto window = static_cast<std::int64_t>(std::max(1u, cfg.window));
    if (InFlight() >= window) {
        // With the window full no next frame will release the held one, and the host cannot
        // acknowledge what it has not received.
        FlushHeld();
        if (now - lastProgress < std::chrono::milliseconds(cfg.ackTimeoutMs)) return;
        // The missing acks are not coming (lost on the way, or the host
        // stopped): forget them.
        acksIn = acksOwed;
        std::lock_guard<std::mutex> g(lock);
        ++counters.ackTimeouts;
    }
    // Frames dropped or corrupted on purpose owe no acknowledgement and so
    // never fill the window: a pass makes at most a window's worth of frames,
    // whatever their fate, then looks at its commands and stop flag again.
    bool sent = false;
    for (std::int64_t made = 0; made < window && InFlight() < window && !LimitReached(); ++made) {
        if (channel == 1) {
            RoundBegins(now);
            // RoundBegins may just have started a stall or killed the board. The round is not
            // advanced, so after a stall it is sent from channel 1, unlike in real-time pacing,
            // where stalled rounds are skipped.
            if (Quiet(now)) break;
        }
        sent = true;
        SendFrame(round, channel);
        if (++channel > kChannels) {
            channel = 1;
            ++round;
            std::lock_guard<std::mutex> g(lock);
            ++counters.rounds;
            state.roundsThisStart = round;
        }
    }
    if (sent) lastProgress = now;
    if (LimitReached()) FlushHeld();
}

// Fires the stream faults set for this round, before any of its frames is made. The fired flags
// matter because acknowledged pacing comes here again for the same round after a stall, and
// because round numbers repeat after a new start.
void Simulator::Impl::RoundBegins(Clock::time_point t) {
    const StreamFaults& f = cfg.stream;
    if (!restartFired && round == f.restartAt) {
        restartFired = true;
        // This round now counts as 0, for the packet count and the timer mark alike.
        countBase = round;
    }
    if (!stallFired && round == f.stallAt && f.stallSeconds > 0) {
        stallFired = true;
        FlushHeld();  // the previous round's last frame still goes out
        stalled = true;
        stallEnd = t + std::chrono::duration_cast<Clock::duration>(
                           std::chrono::duration<double>(f.stallSeconds));
        std::lock_guard<std::mutex> g(lock);
        state.stalled = true;
    }
    if (!dieFired && round == f.dieAt) {
        dieFired = true;
        FlushHeld();
        dead = true;
        std::lock_guard<std::mutex> g(lock);
        state.dead = true;
    }
}

// More than a query: the first call at or after stallEnd ends the stall and updates the shared
// state. It takes the lock, so callers must not hold it.
bool Simulator::Impl::Quiet(Clock::time_point now) {
    if (dead) return true;
    if (!stalled) return false;
    if (now < stallEnd) return true;
    stalled = false;
    // Nothing sent before the stall will be acknowledged now.
    acksIn = acksOwed;
    lastProgress = now;
    std::lock_guard<std::mutex> g(lock);
    state.stalled = false;
    return false;
}

// A dead board is done at once. Otherwise the round limit must be reached and no frame held;
// acknowledged pacing also waits until nothing is in flight or the acks time out.
void Simulator::Impl::UpdateDone() {
    if (dead) {
        std::lock_guard<std::mutex> g(lock);
        streamDone = true;
        return;
    }
    if (cfg.rounds == 0 || !LimitReached() || holding) return;
    bool done = cfg.pacing == Pacing::kRealTime || InFlight() == 0;
    if (!done && Clock::now() - lastProgress >= std::chrono::milliseconds(cfg.ackTimeoutMs)) {
        // The last acks are not coming.
        acksIn = acksOwed;
        done = true;
        std::lock_guard<std::mutex> g(lock);
        ++counters.ackTimeouts;
    }
    if (!done) return;
    std::lock_guard<std::mutex> g(lock);
    streamDone = true;
}

Simulator::Simulator(Config config) : impl_(std::make_unique<Impl>(std::move(config))) {}

Simulator::~Simulator() {
    Stop();
}

bool Simulator::Start(std::string* error, net::FailureKind* failure) {
    if (Running()) {
        if (error) *error = "the simulator is already running";
        if (failure) *failure = net::FailureKind::kNone;
        return false;
    }
    Impl& m = *impl_;
    // Assigning to a std::thread that is still joinable would end the program.
    if (m.thread.joinable()) m.thread.join();
    if (!m.Open(error, failure)) return false;
    m.stop.store(false);
    m.thread = std::thread([&m] { m.Run(); });
    return true;
}

// Joining comes first: the thread may still be using the sockets and sends a held frame on its way
// out. After the join its own fields can be reset without the lock. The null check covers a board
// that was never opened.
void Simulator::Stop() {
    Impl& m = *impl_;
    m.stop.store(true);
    if (m.thread.joinable()) m.thread.join();
    if (m.socket) m.socket->Close();
    m.foreign.Close();
    m.foreignOpen = false;
    m.hostKnown = false;
    m.sampling = false;
    m.holding = false;
    std::lock_guard<std::mutex> g(m.lock);
    m.state.running = false;
    m.state.sampling = false;
}

bool Simulator::Running() const {
    std::lock_guard<std::mutex> g(impl_->lock);
    return impl_->state.running;
}

std::string Simulator::Address() const {
    std::lock_guard<std::mutex> g(impl_->lock);
    return impl_->state.address;
}

std::uint16_t Simulator::Port() const {
    std::lock_guard<std::mutex> g(impl_->lock);
    return impl_->state.port;
}

std::string Simulator::ForeignAddress() const {
    std::lock_guard<std::mutex> g(impl_->lock);
    return impl_->foreignAddress;
}

// Returns a copy made under the lock, so its fields belong together but do not follow later
// changes.
State Simulator::GetState() const {
    std::lock_guard<std::mutex> g(impl_->lock);
    return impl_->state;
}

Counters Simulator::GetCounters() const {
    std::lock_guard<std::mutex> g(impl_->lock);
    return impl_->counters;
}

std::vector<SentFrame> Simulator::Record() const {
    std::lock_guard<std::mutex> g(impl_->lock);
    return impl_->record;
}

void Simulator::ClearRecord() {
    std::lock_guard<std::mutex> g(impl_->lock);
    impl_->record.clear();
}

// Applies from the next fate drawn. It opens no socket, so stray frames still depend on the
// foreign address having been bound at Start.
void Simulator::SetFaults(const Faults& faults) {
    std::lock_guard<std::mutex> g(impl_->lock);
    impl_->plan.Set(faults);
}

// Polls every millisecond with the lock released in between, so the board thread can go on. The
// flag is looked at before the clock, so a time-out of 0 still checks once.
bool Simulator::WaitStreamDone(int timeoutMs) const {
    const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        {
            std::lock_guard<std::mutex> g(impl_->lock);
            if (impl_->streamDone) return true;
        }
        if (Clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

}  // namespace korvat::sim
