// Analog data frames from the board over a real loopback socket: checks,
// acknowledgement, rows, conversion, callback and counters.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "driver/impl.h"
#include "protocol/frame.h"
#include "support/capture.h"
#include "support/link.h"

namespace {

using namespace korvat::frame;
using korvat::test::Event;
using korvat::test::Hex;
using korvat::test::Link;
using Bytes = std::vector<std::uint8_t>;

// Makes samples that differ by channel, so data landing in the wrong row is noticed. The sum wraps
// at 16 bits: sample 499 of channel 32 is 36427 + 32000 = 68427, stored as 2891. The first two
// samples are then replaced by the extremes of the type.
std::vector<std::int16_t> Samples(unsigned channel) {
    std::vector<std::int16_t> s(kSamplesPerFrame);
    for (std::size_t i = 0; i < s.size(); ++i)
        s[i] = static_cast<std::int16_t>(static_cast<std::uint16_t>(i * 73 + channel * 1000));
    s[0] = 32767;   // FF 7F
    s[1] = -32768;  // 00 80
    return s;
}
// Builds a complete frame with a matching CRC. The channel is not checked, so the drop tests can
// ask for 0 or 33 and get a frame whose address is its one defect.
Bytes DataFrame(unsigned channel, const std::vector<std::int16_t>& samples,
                std::uint32_t pkgCnt = 0, std::uint32_t timerMark = 0) {
    Bytes b(kDataFrameSize);
    BuildDataFrame(b.data(), static_cast<std::uint16_t>(channel), pkgCnt, timerMark,
                   samples.data());
    return b;
}
// The same frame with another Len, its CRC moved to 14 + Len; the datagram
// then ends after the CRC unless keepTail.
Bytes WithLen(Bytes b, std::uint16_t len, bool keepTail = false) {
    // Len 600 puts the CRC at 614, so the datagram is cut to 616 bytes, or stays at 1016 with
    // keepTail. Len 1001 needs 1017 bytes, so the buffer grows by one even with keepTail.
    const std::size_t crcPos = DataCrcPos(len);
    if (b.size() < crcPos + 2 || !keepTail) b.resize(crcPos + 2, 0);
    // Len lies under the CRC, so it has to be written before the CRC is computed.
    WriteWord(b.data(), kPosLen, len);
    PutCrc(b.data(), crcPos);
    return b;
}

// Channels count from 1: channel 16 gives 15 / 8 = 1 and 15 % 8 = 7, which is m_AICode2[7].
// Callers pass 1 to 32.
const short* CodeRow(CKorvat& k, unsigned channel) {
    const unsigned r = (channel - 1) % 8;
    switch ((channel - 1) / 8) {
        case 0:
            return k.m_AICode1[r];
        case 1:
            return k.m_AICode2[r];
        case 2:
            return k.m_AICode3[r];
        default:
            return k.m_AICode4[r];
    }
}
// Copies the 500 samples of a frame and leaves out the row's 501st entry.
std::vector<short> Codes(CKorvat& k, unsigned channel) {
    const short* row = CodeRow(k, channel);
    return std::vector<short>(row, row + kSamplesPerFrame);
}
// Evaluates in double and rounds once at the end, so the tests can compare for exact equality.
// Code 16384 gives 5.0.
float Volts(short code) {
    return static_cast<float>(code * 10.0 / 32768.0);
}  // range 1, divisor 1

// Everything this kind of frame can change, to compare before and after.
struct Snapshot {
    std::vector<short> codes;
    std::vector<float> volts;
    std::vector<unsigned> counters;
    unsigned pkgCnt, timerMark;
    // Copies the values out of the driver, so a snapshot stays valid when the object it was read
    // from is overwritten. The strides differ: 500 codes per channel, but 501 volts because whole
    // volt rows are taken. Code that patches a snapshot has to use the matching stride.
    explicit Snapshot(CKorvat& k) : pkgCnt(k.GetUdpPkgCnt()), timerMark(k.GetUdpPkgTimerMark()) {
        for (unsigned ch = 1; ch <= 32; ++ch) {
            const auto c = Codes(k, ch);
            codes.insert(codes.end(), c.begin(), c.end());
            volts.insert(volts.end(), k.m_fAIVolt[ch - 1], k.m_fAIVolt[ch - 1] + kRowSize);
            counters.push_back(k.m_nChPkgCnt[ch - 1]);
        }
    }
    bool operator==(const Snapshot&) const = default;
};

// Gives each test a driver that is already sampling, connected to the test's end of a loopback
// link. The member k refers into link, so link must stay declared first.
class DataFrames : public ::testing::Test {
  protected:
    // Data frames are dropped while sampling is off, so it is switched on here. Reading the start
    // frame straight away leaves the outgoing queue empty, and the tests can then count
    // acknowledgements exactly.
    DataFrames() {
        k.StartSample();
        EXPECT_EQ(link.NextFromDriver(), Hex("5A A5 01 00 02 00 A0 00 48 2B"));
    }
    Bytes Ack(unsigned channel) {
        Bytes b(kAckFrameSize);
        BuildAck(b.data(), static_cast<std::uint16_t>(channel));
        return b;
    }
    // Sends a datagram that must change nothing and raise nothing.
    void ExpectIgnored(const Bytes& datagram) {
        // The state is captured before sending, so any difference comes from this datagram. Frames
        // the driver sent earlier must already have been drained, or the check for no
        // acknowledgement fails on them.
        const Snapshot before(Now());
        link.Send(datagram);
        EXPECT_TRUE(link.Settle().empty());
        EXPECT_TRUE(link.DrainFromDriver().empty()) << "no acknowledgement";
        EXPECT_TRUE(Snapshot(Now()) == before);
    }
    // A copy of the running driver: its buffers taken whole, between two
    // datagrams, so that reading them does not race the receive thread.
    CKorvat& Now() {
        *view = k;
        // The same object is refilled on each call, so a reference from an earlier call shows the
        // newer state afterwards. Keep a Snapshot when old values are needed.
        return *view;
    }
    Link link;
    CKorvat& k = link.Driver();
    std::unique_ptr<CKorvat> view = std::make_unique<CKorvat>();
};

// The list holds the first and last channel of each group of eight, where an error in the group or
// row arithmetic would show, and channel 5 from the middle of a group.
TEST_F(DataFrames, EachChannelLandsInItsRows) {
    for (unsigned ch : {1u, 5u, 8u, 9u, 16u, 17u, 24u, 25u, 32u}) {
        SCOPED_TRACE(testing::Message() << "channel " << ch);
        const Snapshot before(Now());
        const auto samples = Samples(ch);
        link.Send(DataFrame(ch, samples, 0x00030004, 0x00050006));
        const auto events = link.Settle();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].kind, Event::kAIData);
        EXPECT_EQ(events[0].channel, ch);
        // The callback receives a pointer into the running driver's own volt row, not into a copy,
        // so it is compared with k and not with the view.
        EXPECT_EQ(events[0].volts, &k.m_fAIVolt[ch - 1][0]);
        EXPECT_EQ(events[0].count, 500);
        EXPECT_EQ(events[0].user, &link);

        const auto sent = link.DrainFromDriver();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0], Ack(ch));

        CKorvat& v = Now();
        EXPECT_EQ(Codes(v, ch), std::vector<short>(samples.begin(), samples.end()));
        for (std::size_t s = 0; s < kSamplesPerFrame; ++s)
            ASSERT_EQ(v.m_fAIVolt[ch - 1][s], Volts(samples[s])) << "sample " << s;
        EXPECT_EQ(v.m_fAIVolt[ch - 1][500], 0.0f);

        // Nothing else moved: other rows, other counters, and the getters
        // unless this is channel 1.
        Snapshot after(v);
        // From here the changes this frame is allowed to make are checked and then undone in the
        // after snapshot. What remains must equal the before snapshot, which covers the other
        // channels in one comparison.
        EXPECT_EQ(after.counters[ch - 1], before.counters[ch - 1] + 1);
        after.counters[ch - 1] = before.counters[ch - 1];
        // Offsets follow the snapshot's strides: channel 9 starts at code 8 * 500 = 4000 and at
        // volt 8 * 501 = 4008.
        std::copy_n(before.codes.begin() + (ch - 1) * 500, 500,
                    after.codes.begin() + (ch - 1) * 500);
        std::copy_n(before.volts.begin() + (ch - 1) * 501, 501,
                    after.volts.begin() + (ch - 1) * 501);
        if (ch == 1) {
            EXPECT_EQ(after.pkgCnt, 0x00030004u);
            EXPECT_EQ(after.timerMark, 0x00050006u);
            after.pkgCnt = before.pkgCnt;
            after.timerMark = before.timerMark;
        }
        EXPECT_TRUE(after == before);
    }
}

// The acknowledgement repeats the channel in its address word, 01 00 and 20 00, and is otherwise
// the same except for the CRC. The acknowledgements leave in the order the frames came in.
TEST_F(DataFrames, WorkedAcknowledgements) {
    link.Send(DataFrame(1, Samples(1)));
    link.Send(DataFrame(32, Samples(32)));
    link.Settle();
    const auto sent = link.DrainFromDriver();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0], Hex("5A A5 01 00 06 00 02 A0 01 00 00 00 FE FC"));
    EXPECT_EQ(sent[1], Hex("5A A5 20 00 06 00 02 A0 01 00 00 00 AE 53"));
}

// 0x00010002 is 1 * 65536 + 2 = 65538. The later frames of channels 2 and 32 carry very different
// values, so a getter that followed the latest frame would be caught.
TEST_F(DataFrames, PacketCountAndTimerMarkComeFromChannelOne) {
    link.Send(DataFrame(1, Samples(1), 0x00010002, 0x00000064));
    link.Settle();
    EXPECT_EQ(k.GetUdpPkgCnt(), 65538u);
    EXPECT_EQ(k.GetUdpPkgTimerMark(), 100u);
    link.Send(DataFrame(2, Samples(2), 0xAAAAAAAA, 0xBBBBBBBB));
    link.Send(DataFrame(32, Samples(32), 0xAAAAAAAA, 0xBBBBBBBB));
    link.Settle();
    EXPECT_EQ(k.GetUdpPkgCnt(), 65538u);
    EXPECT_EQ(k.GetUdpPkgTimerMark(), 100u);
    EXPECT_EQ(k.m_nChPkgCnt[0], 1u);
    EXPECT_EQ(k.m_nChPkgCnt[1], 1u);

    // StartSample zeroes the counters, not the getters.
    k.StartSample();
    // Sampling was already on, so a repeated StartSample without a stop in between clears the
    // per-channel counts too.
    for (const auto& c : k.m_nChPkgCnt) EXPECT_EQ(c, 0u);
    EXPECT_EQ(k.GetUdpPkgCnt(), 65538u);
    EXPECT_EQ(k.GetUdpPkgTimerMark(), 100u);
    k.StopSample();
    k.StartSample();
    EXPECT_EQ(k.GetUdpPkgCnt(), 65538u);
}

TEST_F(DataFrames, TwoFramesOfOneChannel) {
    auto second = Samples(7);
    // The negation is done in int, so -32768 becomes 16384 without overflow, and 32767 becomes
    // -16383 as the division truncates toward zero.
    for (auto& s : second) s = static_cast<std::int16_t>(-s / 2);
    link.Send(DataFrame(7, Samples(7)));
    link.Send(DataFrame(7, second));
    EXPECT_EQ(link.Settle().size(), 2u);
    CKorvat& v = Now();
    EXPECT_EQ(Codes(v, 7), std::vector<short>(second.begin(), second.end()));
    EXPECT_EQ(v.m_fAIVolt[6][3], Volts(second[3]));
    // The row keeps just the newer block, yet both frames are counted and both raise an event.
    EXPECT_EQ(k.m_nChPkgCnt[6], 2u);
}

// Len only locates the CRC: 1000 bytes from byte 14 are taken whatever it
// says, and bytes past the end of the datagram read as 0.
TEST_F(DataFrames, ShorterLen) {
    struct Case {
        const char* name;
        std::uint16_t len;
        bool keepTail;
    };
    // The CRC overwrites sample bytes that are still read as samples: with Len 0 it replaces
    // sample 0, with Len 600 sample 300. With Len 999 it starts at byte 1013 and replaces the high
    // byte of sample 499.
    for (const Case c : {Case{"Len 0", 0, false}, Case{"Len 600", 600, false},
                         Case{"Len 600, full datagram", 600, true}, Case{"Len 999", 999, false}}) {
        SCOPED_TRACE(c.name);
        const unsigned ch = 12;
        // Fills the row with other codes first, so a driver that left old samples in place past
        // the end of a short datagram would fail.
        link.Send(DataFrame(ch, Samples(99)));  // leaves other codes behind
        const Bytes frame = WithLen(DataFrame(ch, Samples(ch)), c.len, c.keepTail);
        link.Send(frame);
        const auto events = link.Settle();
        ASSERT_EQ(events.size(), 2u);
        EXPECT_EQ(events[1].count, 500);
        EXPECT_EQ(link.DrainFromDriver().size(), 2u);
        Bytes padded = frame;
        // Models the expected reading: the datagram is extended with zeros to byte 14 + 1000 =
        // 1014, or cut there when the tail was kept, and then read as samples.
        padded.resize(kPosSamples + kSampleBytes, 0);
        CKorvat& v = Now();
        const auto codes = Codes(v, ch);
        for (std::size_t s = 0; s < kSamplesPerFrame; ++s)
            ASSERT_EQ(codes[s], ReadSample(padded.data(), s)) << "sample " << s;
        EXPECT_EQ(v.m_fAIVolt[ch - 1][499], Volts(codes[499]));
    }
    // Four cases with two accepted frames each make 8 for channel 12, whose counter index is 11.
    EXPECT_EQ(k.m_nChPkgCnt[11], 8u);
}

// Most of these frames have a single defect, and where a header field is changed on purpose the
// CRC is usually recomputed, so it cannot be the CRC check that rejects them.
TEST_F(DataFrames, Dropped) {
    Bytes badCrc = DataFrame(3, Samples(3), 0x00010002, 5);
    // Byte 1015 is the last byte of the frame, the low half of the CRC.
    badCrc[1015] ^= 0x80;
    // Uses channel 1 with nonzero counters, so wrongly accepting it would also move the packet
    // count and timer mark that the snapshot compares.
    Bytes badSample = DataFrame(1, Samples(1), 0x00010002, 5);
    badSample[500] ^= 0x01;
    Bytes noSync = DataFrame(4, Samples(4));
    WriteWord(noSync.data(), kPosSync, 0x5AA5);
    PutCrc(noSync.data(), 1014);
    Bytes replySync = DataFrame(4, Samples(4));
    WriteWord(replySync.data(), kPosSync, SYNC_REPLY);
    PutCrc(replySync.data(), 1014);
    Bytes addr0 = DataFrame(0, Samples(0));
    Bytes addr33 = DataFrame(33, Samples(33));
    Bytes addrFFFF = DataFrame(0xFFFF, Samples(1));
    Bytes lenFFFF = DataFrame(2, Samples(2));
    // The CRC is not recomputed: this Len points to position 14 + 65535, far outside the datagram.
    WriteWord(lenFFFF.data(), kPosLen, 0xFFFF);
    Bytes truncated = DataFrame(6, Samples(6));
    // Len still says 1000, so the CRC would sit at 1014, past the end of what is sent.
    truncated.resize(1000);
    struct Case {
        const char* name;
        Bytes datagram;
    };
    const Case cases[] = {
        {"CRC mismatch", badCrc},
        {"a sample changed", badSample},
        {"Len 1001", WithLen(DataFrame(2, Samples(2)), 1001)},
        {"Len 0xFFFF", lenFFFF},
        {"Sync byte-swapped", noSync},
        {"reply Sync", replySync},
        {"Addr 0", addr0},
        {"Addr 33", addr33},
        {"Addr 0xFFFF", addrFFFF},
        {"truncated frame", truncated},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ExpectIgnored(c.datagram);
    }
}

TEST_F(DataFrames, SamplingOffDropsFramesButNotReplies) {
    link.Send(DataFrame(9, Samples(9)));
    link.Settle();
    k.StopSample();
    // ExpectIgnored requires an empty outgoing queue, so these two frames have to be removed
    // first.
    link.DrainFromDriver();  // ack and stop frame
    // The samples differ from those already stored for channel 9, so storing them by mistake would
    // change the snapshot.
    ExpectIgnored(DataFrame(9, Samples(10)));
    ExpectIgnored(DataFrame(1, Samples(1), 7, 7));
    EXPECT_EQ(k.m_nChPkgCnt[8], 1u);
}

// Without a callback the frame is still acknowledged, stored, converted and counted; the event is
// the one thing that goes missing.
TEST_F(DataFrames, NoCallbackRegistered) {
    k.SetCallBackBrdAIGetData(nullptr, nullptr);
    const auto samples = Samples(20);
    link.Send(DataFrame(20, samples));
    EXPECT_TRUE(link.Settle().empty());
    EXPECT_EQ(link.DrainFromDriver(), std::vector<Bytes>{Ack(20)});
    CKorvat& v = Now();
    EXPECT_EQ(Codes(v, 20), std::vector<short>(samples.begin(), samples.end()));
    EXPECT_EQ(v.m_fAIVolt[19][0], 10.0f * 32767 / 32768);
    EXPECT_EQ(k.m_nChPkgCnt[19], 1u);
}

// A new range takes effect with the next frame, and rows already converted are not revisited. Zero
// codes separate range 2 at -10 V from the others but read 0 V in both 0 and 1.
TEST_F(DataFrames, RangeAppliesToLaterFrames) {
    const std::vector<std::int16_t> zeros(kSamplesPerFrame, 0);
    struct Case {
        unsigned short range;
        float volts;
    };
    for (const Case c : {Case{2, -10.0f}, Case{0, 0.0f}, Case{1, 0.0f}}) {
        k.SetAnalogInputRange(c.range);
        link.Send(DataFrame(30, zeros));
        link.Settle();
        CKorvat& v = Now();
        for (std::size_t s = 0; s < kSamplesPerFrame; ++s)
            ASSERT_EQ(v.m_fAIVolt[29][s], c.volts) << "range " << c.range;
    }
    // The loop ended on range 1, and half scale tells it from range 0: 0.5 * 10 = 5.0 V against
    // 2.5 V.
    std::vector<std::int16_t> half(kSamplesPerFrame, 16384);
    link.Send(DataFrame(31, half));
    link.Settle();
    EXPECT_EQ(Now().m_fAIVolt[30][250], 5.0f);
}

}  // namespace
