#include "faults/tamper.h"

#include <stdexcept>

#include "protocol/frame.h"
#include "sim/rng.h"

namespace korvat::test {

using namespace korvat::frame;

namespace {
std::uint32_t Loopback(const char* ip) {
    std::uint32_t a = 0;
    if (!net::ParseIpv4(ip, &a) || net::NetToHost32(a) >> 24 != 127)
        throw std::runtime_error(std::string("tamper: not a loopback address: ") + ip);
    return a;
}
void OpenOn(net::UdpSocket& s, std::uint32_t addr) {
    net::Failure f;
    if (!s.Open(0, 4 << 20, &f, addr)) throw std::runtime_error(std::string("tamper: ") + f.what);
}
}  // namespace

Tamper::Tamper(const std::string& boardIp, std::uint16_t boardPort, const TamperConfig& cfg,
               const char* ip, const char* strangerIp)
    : cfg_(cfg), ip_(ip), board_(net::MakeAddr(Loopback(boardIp.c_str()), boardPort)) {
    OpenOn(front_, Loopback(ip));
    OpenOn(back_, Loopback(ip));
    OpenOn(stranger_, Loopback(strangerIp));
    up_ = std::thread([this] { FromDriver(); });
    down_ = std::thread([this] { FromBoard(); });
}

Tamper::~Tamper() {
    front_.Wake();
    back_.Wake();
    up_.join();
    down_.join();
}

void Tamper::FromDriver() {
    std::uint8_t buf[kRcvBufSize];
    for (;;) {
        net::SockAddrV4 from;
        const long n = front_.Receive(buf, sizeof buf, &from);
        if (n == net::UdpSocket::kClosed) return;
        if (n < 0) continue;
        {
            std::lock_guard<std::mutex> g(lock_);
            driver_ = from;
            driverKnown_ = true;
        }
        back_.SendTo(buf, static_cast<std::size_t>(n), board_);
    }
}

void Tamper::FromBoard() {
    sim::Rng rng(cfg_.seed);
    std::uint8_t buf[kRcvBufSize];
    for (;;) {
        net::SockAddrV4 from;
        const long n = back_.Receive(buf, sizeof buf, &from);
        if (n == net::UdpSocket::kClosed) return;
        if (n < 0) continue;
        const auto len = static_cast<std::size_t>(n);
        net::SockAddrV4 driver;
        {
            std::lock_guard<std::mutex> g(lock_);
            ++fromBoard_;
            if (!driverKnown_) continue;
            driver = driver_;
        }
        if (from.addr != board_.addr || from.port != board_.port) {
            stranger_.SendTo(buf, len, driver);
            std::lock_guard<std::mutex> g(lock_);
            ++strays_;
            continue;
        }
        const bool data = len == kDataFrameSize && ReadWord(buf, kPosSync) == SYNC_FRAME;
        // Draw both every time, so a seed gives the same plan whatever the fractions.
        const bool rewrite = rng.Unit() < cfg_.rewrite && data;
        const bool replay = rng.Unit() < cfg_.replay && data;
        if (replay) {
            stranger_.SendTo(buf, len, driver);
            std::lock_guard<std::mutex> g(lock_);
            ++replayed_;
        }
        if (rewrite) {
            Rewritten r;
            r.original.assign(buf, buf + len);
            // From byte 2 on: the frame stays a command/data frame, never a reply.
            const std::size_t run = 3 + rng.Below(62);
            const std::size_t at = kPosAddr + rng.Below(len - kPosAddr - run + 1);
            for (std::size_t i = 0; i < run; ++i)
                buf[at + i] = static_cast<std::uint8_t>(rng.Next());
            r.sent.assign(buf, buf + len);
            std::lock_guard<std::mutex> g(lock_);
            rewrites_.push_back(std::move(r));
        }
        front_.SendTo(buf, len, driver);
    }
}

std::uint64_t Tamper::FromBoardCount() const {
    std::lock_guard<std::mutex> g(lock_);
    return fromBoard_;
}
std::vector<Rewritten> Tamper::Rewrites() const {
    std::lock_guard<std::mutex> g(lock_);
    return rewrites_;
}
std::uint64_t Tamper::Replayed() const {
    std::lock_guard<std::mutex> g(lock_);
    return replayed_;
}
std::uint64_t Tamper::Strays() const {
    std::lock_guard<std::mutex> g(lock_);
    return strays_;
}

}  // namespace korvat::test
