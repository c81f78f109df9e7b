/*
 * Connects a driver to a simulated board and keeps what the driver reports, so that tests can
 * compare it with what the board sent. Results come in through three static callbacks, which get
 * the Rig back from their user pointer and append under lock_. The accessors take the same lock
 * and return copies, so a test may read while the stream still runs.
 */
#include "rig.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "support/peer.h"

namespace korvat::test {

// The order matters: the board must run before its port and address can be given to the driver,
// and the callbacks are set before the driver opens its side, so an early reply finds its
// receiver.
Rig::Rig(const sim::Config& cfg)
    : board_(std::make_unique<sim::Simulator>(cfg)), k_(std::make_unique<CKorvat>()) {
    std::string why;
    if (!board_->Start(&why)) throw std::runtime_error(why);
    // Room for 65536 blocks, or 2048 rounds of 32 channels, before the list has to grow inside a
    // callback.
    blocks_.reserve(1 << 16);
    k_->SetCallBackBrdAIGetData(&OnAI, this);
    k_->SetCallBackBrdGetDIData(&OnDI, this);
    k_->SetCallBackBrdIPSetted(&OnIPSetted, this);
    std::string ip = board_->Address();
    if (k_->UdpServerInit(0, board_->Port(), ip.data()) != 1)
        throw std::runtime_error(k_->GetUdpLastError().szReason);
    k_->SetPellixBrdConnect();
    if (!WaitFor([this] { return k_->m_bBrdConnected.load() == 1; }))
        throw std::runtime_error("the simulated board did not answer the connect");
}

Rig::~Rig() {
    // Members are destroyed in reverse order, the lists and the mutex before k_, so the driver is
    // closed here while everything its callbacks touch still exists.
    k_->UdpServerDeInit();
    board_->Stop();
}

// Channels count from 1 and are spread over four code arrays of eight rows. Channel 18 gives 17 /
// 8 = 2 and 17 % 8 = 1, so its codes are in m_AICode3[1]. last_ has 32 entries, so channel must be
// 1 to 32.
void Rig::OnAI(void* user, unsigned short channel, float* volts, unsigned short count) {
    auto* self = static_cast<Rig*>(user);
    const unsigned r = (channel - 1u) % 8;
    const short* codes = nullptr;
    switch ((channel - 1u) / 8) {
        case 0:
            codes = self->k_->m_AICode1[r];
            break;
        case 1:
            codes = self->k_->m_AICode2[r];
            break;
        case 2:
            codes = self->k_->m_AICode3[r];
            break;
        default:
            codes = self->k_->m_AICode4[r];
            break;
    }
    // The hash is taken before the lock, so readers do not wait for it.
    Delivered d{channel, channel == 1 ? self->k_->GetUdpPkgCnt() : 0u, sim::BlockHash(codes)};
    std::lock_guard<std::mutex> g(self->lock_);
    self->blocks_.push_back(d);
    self->last_[channel - 1].assign(volts, volts + count);
}

void Rig::OnDI(void* user, unsigned short value) {
    auto* self = static_cast<Rig*>(user);
    std::lock_guard<std::mutex> g(self->lock_);
    self->di_.push_back(value);
}

void Rig::OnIPSetted(void* user) {
    auto* self = static_cast<Rig*>(user);
    std::lock_guard<std::mutex> g(self->lock_);
    ++self->ipSetted_;
}

std::vector<Delivered> Rig::Blocks() const {
    std::lock_guard<std::mutex> g(lock_);
    return blocks_;
}

std::vector<std::uint16_t> Rig::DiWords() const {
    std::lock_guard<std::mutex> g(lock_);
    return di_;
}

unsigned Rig::IpSetted() const {
    std::lock_guard<std::mutex> g(lock_);
    return ipSetted_;
}

std::vector<float> Rig::LastVolts(unsigned channel) const {
    std::lock_guard<std::mutex> g(lock_);
    return last_[channel - 1];
}

// Counted afresh from blocks_ on each call; a channel that delivered nothing keeps its 0.
std::vector<std::uint64_t> Rig::PerChannel() const {
    std::vector<std::uint64_t> n(32);
    std::lock_guard<std::mutex> g(lock_);
    for (const auto& b : blocks_) ++n[b.channel - 1];
    return n;
}

std::uint64_t Rig::DeliveredCount() const {
    std::lock_guard<std::mutex> g(lock_);
    return blocks_.size();
}

}  // namespace korvat::test
