/*
 * Runs the two ends of a loopback exchange and times the receiving end. A sender thread puts out a
 * window of frames and then one more for each acknowledgement, so its rate follows whatever the
 * receiver can handle. The order of construction matters: the sender binds its port first, the
 * receiver is built with that port, and only then is the sender started towards the receiver's
 * port. Receivers publish their thread's CPU clock through ready_, and Measure waits for that flag
 * before it reads the clock.
 */
#include "bench/closed_loop.h"

#include <chrono>
#include <cstdio>
#include <vector>

#include "bench/raw_udp.h"
#include "driver/impl.h"

namespace korvat::bench {

namespace {

net::SockAddrV4 LoopbackAddr(std::uint16_t port) {
    std::uint32_t a = 0;
    net::ParseIpv4("127.0.0.1", &a);
    return net::MakeAddr(a, port);
}

// Binds 127.0.0.1, or every local address as the driver's socket does.
bool OpenSocket(net::UdpSocket& s, std::uint16_t* port, bool loopbackOnly) {
    net::Failure f;
    std::uint32_t a = 0;
    if (loopbackOnly) net::ParseIpv4("127.0.0.1", &a);
    if (!s.Open(0, detail::kRcvBufBytes, &f, a)) {
        std::fprintf(stderr, "cannot open a UDP socket: %s (%d)\n", f.what, f.sysError);
        return false;
    }
    *port = s.LocalPort();
    return true;
}

// The size is tested first, so a shorter datagram is turned down before its header words are read
// from a buffer that may still hold older bytes.
bool IsAck(const std::uint8_t* b, long n) {
    return n == static_cast<long>(frame::kAckFrameSize) &&
           frame::ReadWord(b, frame::kPosSync) == frame::SYNC_FRAME &&
           frame::ReadWord(b, frame::kPosCmd) == frame::CMD_DATA_ACK;
}
}  // namespace

const std::array<Frame, frame::kChannels>& ChannelFrames() {
    // Built once, on first use. Initialisation of a function-local static is thread-safe, so
    // several sender threads may ask for the frames at the same moment.
    static const std::array<Frame, frame::kChannels> frames = [] {
        std::array<Frame, frame::kChannels> f{};
        std::vector<std::int16_t> samples(frame::kSamplesPerFrame);
        for (std::size_t c = 0; c < f.size(); ++c) {
            for (std::size_t s = 0; s < samples.size(); ++s)
                samples[s] = static_cast<std::int16_t>((s * 97 + c * 1031) * 13);
            frame::BuildDataFrame(f[c].data(), static_cast<std::uint16_t>(c + 1),
                                  static_cast<std::uint32_t>(c), 1000, samples.data());
        }
        return f;
    }();
    return frames;
}

ClosedLoopSender::ClosedLoopSender(int window) : window_(window) {
    OpenSocket(socket_, &port_, true);  // the driver hears only its board's address
    // The time-out does two jobs in Run: it signals that the window needs refilling, and it lets
    // the loop look at stop_ when nothing arrives.
    SetRecvTimeout(socket_.Handle(), 20);
}

ClosedLoopSender::~ClosedLoopSender() {
    Stop();
}

void ClosedLoopSender::Start(std::uint16_t targetPort) {
    // Clearing the flag allows a new Start after Stop, with the counters carrying on. An earlier
    // thread must have been joined by then, because assigning to a joinable std::thread terminates
    // the program.
    stop_.store(false);
    thread_ = std::thread([this, t = LoopbackAddr(targetPort)] { Run(t); });
}

void ClosedLoopSender::Stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
}

void ClosedLoopSender::Run(net::SockAddrV4 target) {
    const auto& frames = ChannelFrames();
    std::size_t next = 0;
    auto sendOne = [&] {
        RawSend(socket_.Handle(), frames[next].data(), frames[next].size(), target);
        next = (next + 1) % frames.size();
        sent_.fetch_add(1, std::memory_order_relaxed);
    };
    // With a window of 16, three acknowledgements bring the total sent to 19 and still leave 16
    // unanswered.
    for (int i = 0; i < window_; ++i) sendOne();
    std::uint8_t buf[frame::kRcvBufSize];
    while (!stop_.load(std::memory_order_relaxed)) {
        const long n = RawRecv(socket_.Handle(), buf, sizeof buf);
        if (n < 0) {
            // Quiet for a while: frames were lost, put the window back.
            refills_.fetch_add(1, std::memory_order_relaxed);
            for (int i = 0; i < window_; ++i) sendOne();
            continue;
        }
        if (!IsAck(buf, n)) continue;  // the start command, say
        acks_.fetch_add(1, std::memory_order_relaxed);
        sendOne();
    }
}

DriverReceiver::DriverReceiver(std::uint16_t boardPort) : k_(std::make_unique<CKorvat>()) {
    // The callback is registered before the server is opened and sampling starts, so it is in
    // place when the first frame comes.
    k_->SetCallBackBrdAIGetData(OnData, this);
    char ip[] = "127.0.0.1";
    if (k_->UdpServerInit(0, boardPort, ip) != 1) {
        std::fprintf(stderr, "driver init failed: %s\n", k_->GetUdpLastError().szReason);
        return;
    }
    port_ = detail::Impl::LocalPort(*k_);
    k_->StartSample();
}

DriverReceiver::~DriverReceiver() {
    k_->UdpServerDeInit();
}

void DriverReceiver::OnData(void* user, unsigned short, float*, unsigned short) {
    auto* self = static_cast<DriverReceiver*>(user);
    if (!self->ready_.load(std::memory_order_relaxed)) {
        // The clock has to be taken here, on the thread that runs the callback. The release store
        // after it makes clock_ visible to a thread that sees ClockReady() return true.
        self->clock_ = ThreadCpuClock::OfCallingThread();
        self->ready_.store(true, std::memory_order_release);
    }
    self->frames_.fetch_add(1, std::memory_order_relaxed);
}

CeilingReceiver::CeilingReceiver(std::uint16_t senderPort, Mode mode)
    : sender_(LoopbackAddr(senderPort)), mode_(mode) {
    if (!OpenSocket(socket_, &port_, false)) return;
    thread_ = std::thread([this] { Run(sender_); });
}

void CeilingReceiver::SendToSender(const std::uint8_t* data, std::size_t len) {
    RawSend(socket_.Handle(), data, len, sender_);
}

CeilingReceiver::~CeilingReceiver() {
    // The flag is set before the wake-up datagram, since this socket gets no receive time-out and
    // the thread tests the flag only between receives.
    stop_.store(true);
    // A datagram of its own wakes the blocked receive.
    const std::uint8_t wake = 0;
    RawSend(socket_.Handle(), &wake, 1, LoopbackAddr(port_));
    if (thread_.joinable()) thread_.join();
}

void CeilingReceiver::Run(net::SockAddrV4 sender) {
    clock_ = ThreadCpuClock::OfCallingThread();
    ready_.store(true, std::memory_order_release);
    std::uint8_t ack[frame::kAckFrameSize];
    // One acknowledgement serves for every datagram: IsAck compares only the size, the sync word
    // and the command.
    frame::BuildAck(ack, 1);
    if (mode_ == Mode::kBatched) {
        constexpr unsigned kSlots = frame::kChannels;
        std::vector<std::uint8_t> bufs(kSlots * frame::kRcvBufSize);
        while (!stop_.load(std::memory_order_relaxed)) {
            const int n = RawRecvBatch(socket_.Handle(), bufs.data(), frame::kRcvBufSize, kSlots);
            // A failed batch returns -1, which skips this loop and goes back to the stop test.
            for (int i = 0; i < n; ++i) {
                RawSend(socket_.Handle(), ack, sizeof ack, sender);
                frames_.fetch_add(1, std::memory_order_relaxed);
            }
        }
        return;
    }
    std::uint8_t buf[frame::kRcvBufSize];
    while (!stop_.load(std::memory_order_relaxed)) {
        if (RawRecv(socket_.Handle(), buf, sizeof buf) < 0) continue;
        RawSend(socket_.Handle(), ack, sizeof ack, sender);
        frames_.fetch_add(1, std::memory_order_relaxed);
    }
}

Interval Measure(const Receiver& r, double warmupS, double durationS) {
    using Clock = std::chrono::steady_clock;
    const auto give_up = Clock::now() + std::chrono::seconds(5);
    while (!r.ClockReady() && Clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The empty Interval makes the derived rates 0 instead of dividing by zero.
    if (!r.ClockReady()) return {};
    std::this_thread::sleep_for(std::chrono::duration<double>(warmupS));
    // Counters run from the start of the receiver, so the interval is a difference of two
    // readings. Both ends read time, frames and CPU in the same order, which keeps the small gaps
    // between the readings alike.
    const auto t0 = Clock::now();
    const std::uint64_t f0 = r.Frames();
    const double c0 = r.CpuSeconds();
    std::this_thread::sleep_for(std::chrono::duration<double>(durationS));
    const auto t1 = Clock::now();
    const std::uint64_t f1 = r.Frames();
    const double c1 = r.CpuSeconds();
    Interval iv;
    iv.seconds = std::chrono::duration<double>(t1 - t0).count();
    iv.frames = f1 - f0;
    iv.cpuSeconds = c1 - c0;
    return iv;
}

}  // namespace korvat::bench
