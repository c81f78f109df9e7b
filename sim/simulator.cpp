// The simulated board: opening its sockets, the thread's loop, and the
// members callers use. What it answers is in board_commands.cpp, its data
// frames in data_frames.cpp, their pacing in pacing.cpp.
#include "sim/simulator.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "sim/addresses.h"
#include "sim/simulator_impl.h"

namespace korvat::sim {

using namespace korvat::frame;

std::string Dotted(std::uint32_t addrNetOrder) {
    char text[32];
    net::FormatAddr(net::MakeAddr(addrNetOrder, 0), text, sizeof text);
    std::string s(text);
    return s.substr(0, s.rfind(':'));
}

bool Simulator::Impl::Open(std::string* error, net::FailureKind* failure) {
    net::Failure f;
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
    port = socket->LocalPort();

    std::string why;
    if (!OpenForeign(&why, &f)) {
        socket->Close();
        return fail(why);
    }
    rate = cfg.rateCode;
    range = cfg.rangeCode;
    if (cfg.replay) {
        // What the recording was made with, until the host says otherwise.
        range = cfg.replay->RangeCode();
        for (unsigned c = 0; c < kRateCodes; ++c)
            if (SampleRate(c) == cfg.replay->SampleRate()) rate = c;
    }
    jumpFired = restartFired = stallFired = dieFired = false;
    stalled = dead = false;
    countBase = 0;
    std::lock_guard<std::mutex> g(lock);
    foreignAddress = Dotted(foreignLocal.addr);
    state = State{};
    state.running = true;
    state.rateCode = rate;
    state.rangeCode = range;
    state.address = Dotted(addr);
    state.port = port;
    return true;
}

bool Simulator::Impl::OpenForeign(std::string* why, net::Failure* f) {
    std::uint32_t fa = 0;
    if (cfg.foreignAddress.empty()) {
        // Next address on the same /24, skipping .0 and .255.
        std::uint32_t h = net::NetToHost32(addr);
        const std::uint32_t last = ((h & 0xFF) % 254) + 1;
        fa = net::HostToNet32((h & 0xFFFFFF00u) | last);
    } else if (!net::ParseIpv4(cfg.foreignAddress.c_str(), &fa) || !IsLoopback(fa) || fa == addr) {
        *why =
            "foreign address '" + cfg.foreignAddress + "' must be another address in 127.0.0.0/8";
        return false;
    }
    foreignOpen = foreign.Open(0, 0, f, fa);
    foreignLocal = {fa, foreignOpen ? foreign.LocalPort() : std::uint16_t{0}};
    if (!foreignOpen && cfg.faults.foreign > 0) {
        *why = "cannot bind the foreign address " + Dotted(fa) + ": " + f->what;
        return false;
    }
    return true;
}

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
        SendDue(now);
        int waitMs = kMaxWaitMs;
        Clock::time_point next = now + std::chrono::milliseconds(kMaxWaitMs);
        if (sampling && hostKnown && !dead) {
            if (cfg.pacing == Pacing::kRealTime) {
                PumpRealTime(now);
                next = nextDue;
            } else {
                PumpAcknowledged(now);
                waitMs = 1;  // acknowledgements end the wait
            }
        }
        if (!jitter.Empty()) next = std::min(next, jitter.NextTime());
        UpdateDone();
        // Polls wake on the millisecond at best: the last stretch to a
        // round's or a datagram's time is slept to the instant.
        const auto ahead = next - Clock::now();
        if (ahead < kPreciseWait) {
            if (ahead > Clock::duration::zero()) std::this_thread::sleep_until(next);
            waitMs = 0;
        } else {
            const auto coarse = std::chrono::floor<std::chrono::milliseconds>(ahead - kPreciseWait);
            waitMs = static_cast<int>(std::clamp<std::int64_t>(coarse.count(), 1, waitMs));
        }
        if (waitMs > 0) socket->WaitReadable(waitMs);
    }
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

void Simulator::Stop() {
    Impl& m = *impl_;
    m.stop.store(true);
    if (m.thread.joinable()) m.thread.join();
    if (m.socket) m.socket->Close();
    m.foreign.Close();
    m.foreignOpen = false;
    m.jitter.Clear();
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
