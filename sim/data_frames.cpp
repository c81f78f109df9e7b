// The simulated board's data frames: the codes of a round (signal or
// replay), each frame's fate under the fault plan, and the stray frames
// from the foreign address.
#include <algorithm>
#include <cstring>

#include "sim/simulator_impl.h"

namespace korvat::sim {

using namespace korvat::frame;

bool Simulator::Impl::Codes(std::uint64_t r, unsigned ch) {
    if (cfg.clock.sharedSignal && ch == kChannels) {
        // The pulse at each sample's instant on the board's own clock.
        const Range rr = RangeOf(range);
        const double t0 = static_cast<double>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(roundTime.time_since_epoch())
                .count());
        const double step = 1e9 / ClockRate();
        for (unsigned i = 0; i < kSamplesPerBlock; ++i)
            codes[i] = EncodeVolts(
                SharedPulseVolts(t0 + i * step, rr.offset, rr.offset + 0.5 * rr.scale), range);
        return true;
    }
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

void Simulator::Impl::SendFrame(std::uint64_t r, unsigned ch) {
    if (!Codes(r, ch)) return;
    const std::uint64_t counted = r - countBase;
    auto pkgCnt = static_cast<std::uint32_t>(counted);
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
    sent.rangeCode = static_cast<std::uint8_t>(cfg.replay ? cfg.replay->RangeCode() : range);
    sent.rateCode = static_cast<std::uint8_t>(rate);
    bool stray = false;
    Decide(sent, len, &stray);
    Dispatch(sent.fate, len, ch);
    if (sent.fate != Fate::kReordered) FlushHeld();
    if (stray) SendStray(ch, pkgCnt);
}

void Simulator::Impl::Decide(SentFrame& sent, std::size_t len, bool* stray) {
    std::lock_guard<std::mutex> g(lock);
    sent.fate = plan.Decide();
    if (sent.fate == Fate::kCorrupted) {
        std::memcpy(spare, frame, len);
        // Past the header: a flipped Len would move the CRC the host checks.
        plan.Corrupt(spare, len, kHeaderSize, &sent.burstBit, &sent.burstLen);
    }
    *stray = foreignOpen && plan.Foreign();
    ChannelCounters& c = counters.channel[sent.channel - 1];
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

void Simulator::Impl::Dispatch(Fate fate, std::size_t len, unsigned ch) {
    switch (fate) {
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
}

void Simulator::Impl::SendStray(unsigned ch, std::uint32_t pkgCnt) {
    // Valid frames that would mislead the host if it took them.
    std::uint8_t buf[kDataFrameSize];
    std::size_t len = 0;
    switch (plan.Pick(3)) {
        case 0: {
            std::int16_t wrong[kSamplesPerBlock];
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
    foreign.SendTo(buf, len, host);
    Tapped(foreignLocal, EndpointOf(host), buf, len);
    std::lock_guard<std::mutex> g(lock);
    ++counters.foreign;
}

}  // namespace korvat::sim
