// The internal layers' driver object: each call forwards to Impl.
#include "driver/core.h"

#include <type_traits>

#include "driver/impl.h"

namespace korvat::driver {

using detail::Impl;

static_assert(std::is_same_v<std::int16_t, short>, "the code rows are the taps' codes");

Core::Core() : k_(std::make_unique<CKorvat>()) {}
Core::~Core() = default;

void Core::SetTaps(FrameTap frames, ReplyTap replies) {
    detail::State& s = Impl::S(*k_);
    std::lock_guard<std::mutex> lock(s.callbackLock);
    s.frameTap = frames;
    s.replyTap = replies;
    s.tapped.store(static_cast<bool>(frames));
}

FrameTap Core::Frames() const {
    const detail::State& s = Impl::S(*k_);
    std::lock_guard<std::mutex> lock(s.callbackLock);
    return s.frameTap;
}

bool Core::Open(std::uint16_t localPort, std::uint16_t boardPort, const std::string& ip,
                OpenFailure* why) {
    if (Impl::Init(*k_, localPort, boardPort, ip.c_str()) == 1) return true;
    const KorvatLastError e = Impl::LastError(*k_);
    if (why != nullptr) *why = {e.eKind == KorvatErrorKind::PortInUse, e.nSysError, e.szReason};
    return false;
}

void Core::Close() {
    Impl::DeInit(*k_);
}

void Core::Connect() {
    Impl::Connect(*k_);
}
void Core::SetRange(unsigned code) {
    Impl::SetAnalogInputRange(*k_, static_cast<unsigned short>(code));
}
void Core::SetRate(unsigned code) {
    Impl::SetSampleRate(*k_, static_cast<unsigned short>(code));
}
void Core::Start() {
    Impl::StartSample(*k_);
}
void Core::Stop() {
    Impl::StopSample(*k_);
}
void Core::SetDigitalOutput(std::uint8_t value) {
    Impl::SetDOOutput(*k_, value);
}
void Core::SetServerAddress(const std::string& ip, std::uint16_t port) {
    Impl::SetServerAddress(*k_, ip.c_str(), port);
}

AddressMove Core::MoveBoard(const std::string& ip, std::uint16_t port) {
    detail::State& s = Impl::S(*k_);
    AddressMove before;
    {
        std::lock_guard<std::mutex> lock(s.sendLock);
        before.boardAddr = s.boardAddr.load();
        before.family = k_->m_RemoteAddr.family;
        before.port = k_->m_RemoteAddr.port;
        before.addr = k_->m_RemoteAddr.addr;
        before.addrLen = k_->m_nAddrLen;
    }
    before.moved = net::ParseIpv4(ip.c_str(), nullptr);
    Impl::SetBoardAddress(*k_, ip.c_str(), port);
    return before;
}

void Core::RollBack(const AddressMove& before) {
    if (!before.moved) return;
    detail::State& s = Impl::S(*k_);
    std::lock_guard<std::mutex> lock(s.sendLock);
    s.boardAddr.store(before.boardAddr);
    k_->m_RemoteAddr.family = before.family;
    k_->m_RemoteAddr.port = before.port;
    k_->m_RemoteAddr.addr = before.addr;
    k_->m_nAddrLen = before.addrLen;
}

void Core::ListenAfterStop(bool on) {
    Impl::S(*k_).listenAfterStop.store(on);
}

std::uint64_t Core::FramesCounted() const {
    std::uint64_t n = 0;
    for (const auto& c : k_->m_nChPkgCnt) n += c.load(std::memory_order_relaxed);
    return n;
}

}  // namespace korvat::driver
