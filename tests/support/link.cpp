#include "support/link.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "protocol/frame.h"
#include "protocol/socket.h"

namespace korvat::test {

Link::Link(const char* boardIp) : board_(boardIp), k_(std::make_unique<CKorvat>()) {
    k_->SetCallBackBrdConnected(&OnConnected, this);
    k_->SetCallBackBrdIPSetted(&OnIPSetted, this);
    k_->SetCallBackBrdGetDIData(&OnDIData, this);
    k_->SetCallBackBrdAIGetData(&OnAIData, this);
    std::string ip = boardIp;
    if (k_->UdpServerInit(0, board_.Port(), ip.data()) != 1)
        throw std::runtime_error(std::string("driver: ") + k_->GetUdpLastError().szReason);
    // The driver was opened on port 0, which lets the system choose, so the real port has to be
    // read back before anything can be sent to it.
    driverPort_ = net::BoundPort(k_->m_Socket);
}

Link::~Link() {
    k_->UdpServerDeInit();
}

void Link::Send(const std::vector<std::uint8_t>& bytes) {
    Send(bytes.data(), bytes.size());
}
void Link::Send(const std::uint8_t* bytes, std::size_t len) {
    board_.SendTo(bytes, len, driverPort_);
}

std::vector<Event> Link::Settle(Peer* from) {
    unsigned before;
    {
        // The count is read before the marker goes out; read later, it might already include this
        // marker and the wait would time out.
        std::lock_guard<std::mutex> lock(lock_);
        before = markersSeen_;
    }
    std::uint8_t marker[frame::kReplyFrameSize];
    frame::BuildReply(marker, frame::RPL_DI_DATA, kMarker);
    (from ? *from : board_).SendTo(marker, sizeof marker, driverPort_);
    const bool seen = WaitFor([&] {
        std::lock_guard<std::mutex> lock(lock_);
        return markersSeen_ != before;
    });
    EXPECT_TRUE(seen) << "the driver did not handle the marker reply";
    std::lock_guard<std::mutex> lock(lock_);
    std::vector<Event> out;
    // The swap empties the log, so the next Settle returns newer events only.
    out.swap(events_);
    return out;
}

std::vector<std::uint8_t> Link::NextFromDriver(int timeoutMs) {
    auto d = board_.Receive(timeoutMs);
    // An empty vector means that nothing came within timeoutMs.
    return d ? d->bytes : std::vector<std::uint8_t>{};
}

std::vector<std::vector<std::uint8_t>> Link::DrainFromDriver() {
    std::vector<std::vector<std::uint8_t>> out;
    for (const auto& d : board_.Drain(20)) out.push_back(d.bytes);
    return out;
}

void Link::Record(Event e) {
    // The driver's flags are copied during the callback, because they may have changed by the time
    // a test looks.
    e.connected = k_->m_bBrdConnected.load();
    e.ipSetted = k_->m_bBrdIPSetted.load();
    e.diWord = k_->m_wBrdDIData.load();
    std::lock_guard<std::mutex> lock(lock_);
    // Markers are counted but not logged, so a digital-input report that carries kMarker as its
    // value never shows up as an event.
    if (e.kind == Event::kDIData && e.value == kMarker) {
        ++markersSeen_;
        return;
    }
    events_.push_back(e);
}

void Link::OnConnected(void* user, unsigned short value) {
    auto* self = static_cast<Link*>(user);
    Event e{Event::kConnected};
    e.value = value;
    e.user = user;
    self->Record(e);
}
void Link::OnIPSetted(void* user) {
    auto* self = static_cast<Link*>(user);
    Event e{Event::kIPSetted};
    e.user = user;
    self->Record(e);
}
void Link::OnDIData(void* user, unsigned short value) {
    auto* self = static_cast<Link*>(user);
    Event e{Event::kDIData};
    e.value = value;
    e.user = user;
    self->Record(e);
}
void Link::OnAIData(void* user, unsigned short channel, float* volts, unsigned short count) {
    auto* self = static_cast<Link*>(user);
    Event e{Event::kAIData};
    e.channel = channel;
    e.volts = volts;
    e.count = count;
    e.user = user;
    self->Record(e);
}

}  // namespace korvat::test
