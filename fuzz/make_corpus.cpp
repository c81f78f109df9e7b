// Writes the seed corpus of the two fuzzers: valid data and reply frames, and
// a few frames at the edges of the length and checksum rules, each wrapped in
// the fuzzer's input header. Usage: make_corpus <dir> (writes <dir>/receive
// and <dir>/address).
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fuzz/address_input.h"
#include "fuzz/receive_input.h"
#include "protocol/frame.h"

using namespace korvat::frame;
namespace kf = korvat::fuzz;
namespace fs = std::filesystem;

namespace {

using Frame = std::vector<std::uint8_t>;

// Replaces any file of that name. The stream is tested once, after the write: a failed open leaves
// it in a failed state, so that case ends the program here too, with exit code 1.
void Write(const fs::path& file, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    if (!out) {
        std::fprintf(stderr, "cannot write %s\n", file.string().c_str());
        std::exit(1);
    }
}

// Builds a frame that follows every rule; the other helpers and the cases in main start from one
// and then break a single rule. Any pattern other than 0 or 1 gives constant samples.
Frame Data(std::uint16_t channel, std::uint32_t pkgCnt, std::uint32_t timerMark, int pattern) {
    std::array<std::int16_t, kSamplesPerFrame> s{};
    for (std::size_t i = 0; i < s.size(); ++i) {
        switch (pattern) {
            case 0:
                // A rising ramp. The unsigned arithmetic wraps for small i and the cast brings the
                // negative value back: i = 0 gives -32768, i = 250 gives -18, i = 251 gives 113.
                s[i] = static_cast<std::int16_t>(i * 131 - 32768);
                break;
            case 1:
                // Swings between both ends of the 16-bit range: even samples take the lowest code,
                // odd ones the highest.
                s[i] = static_cast<std::int16_t>(i % 2 ? 32767 : -32768);
                break;
            default:
                s[i] = 16384;
                break;
        }
    }
    Frame f(kDataFrameSize);
    BuildDataFrame(f.data(), channel, pkgCnt, timerMark, s.data());
    return f;
}

// A data frame whose Len is not 1000; CRC where that Len puts it.
Frame DataWithLen(std::uint16_t channel, std::uint16_t len) {
    Frame f = Data(channel, 7, 9, 0);
    // Only ever grows the frame, by zeros, so that the two CRC bytes fit. With a smaller Len the
    // datagram keeps its full size and bytes are left behind the CRC.
    f.resize(std::max<std::size_t>(f.size(), DataCrcPos(len) + 2), 0);
    // Len has to be in place before the CRC is computed over the frame.
    WriteWord(f.data(), kPosLen, len);
    PutCrc(f.data(), DataCrcPos(len));
    return f;
}

Frame Reply(std::uint16_t cmd, std::uint16_t value) {
    Frame f(kReplyFrameSize);
    BuildReply(f.data(), cmd, value);
    return f;
}

// A reply whose Len is not 4; Cmd and Value stay at bytes 6-9.
Frame ReplyWithLen(std::uint16_t cmd, std::uint16_t value, std::uint16_t len) {
    Frame f = Reply(cmd, value);
    // Makes room for the CRC before PutCrc writes there; a short Len leaves the reply at its
    // normal size.
    f.resize(std::max<std::size_t>(f.size(), ReplyCrcPos(len) + 2), 0);
    WriteWord(f.data(), kPosLen, len);
    PutCrc(f.data(), ReplyCrcPos(len));
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <corpus dir>\n", argv[0]);
        return 2;
    }
    const fs::path rdir = fs::path(argv[1]) / "receive";
    const fs::path adir = fs::path(argv[1]) / "address";
    // Makes missing parents and accepts a directory that exists, so a second run overwrites files
    // of the same names and leaves others alone. A failure throws, and nothing here catches it.
    fs::create_directories(rdir);
    fs::create_directories(adir);

    const kf::ReceiveHeader live;  // sampling, callbacks, board never named
    // Differs from live in one bit: flags go from 9 (sampling, callbacks) to 11.
    kf::ReceiveHeader named = live;
    named.flags |= kf::kBoardNamed;
    auto put = [&](const char* name, const kf::ReceiveHeader& h, const Frame& f) {
        Write(rdir / name, kf::WriteInput(h, f.data(), f.size()));
    };

    // Valid data frames, one per group edge, under several conversion states.
    put("data_ch01", live, Data(1, 0x00010002, 100, 0));
    put("data_ch08", named, Data(8, 1, 2, 1));
    put("data_ch09", live, Data(9, 3, 4, 2));
    put("data_ch16", named, Data(16, 5, 6, 0));
    put("data_ch17", live, Data(17, 7, 8, 1));
    put("data_ch25", named, Data(25, 9, 10, 2));
    put("data_ch32", live, Data(32, 0xFFFFFFFF, 0xFFFFFFFF, 0));
    // h is scratch state shared by the cases below. Changes pile up until it is assigned from live
    // or named again, so a new case must reset it first.
    kf::ReceiveHeader h = live;
    h.range = 0;
    put("data_range0", h, Data(5, 1, 1, 1));
    h.range = 2;
    h.divisor = 3;
    put("data_range2_div3", h, Data(5, 1, 1, 0));
    h = named;
    h.codeFormat = 1;
    h.divisor = 0;
    put("data_format1_div0", h, Data(12, 1, 1, 1));
    h = live;
    h.flags |= kf::kTwice;
    put("data_twice", h, Data(3, 1, 1, 0));
    h = live;
    // The complement is computed as int, hence the cast. Flags 9 become 1: sampling stays on.
    h.flags &= static_cast<std::uint8_t>(~kf::kCallbacks);
    put("data_no_callback", h, Data(4, 1, 1, 0));

    // Data frames at the edges.
    put("data_len0", live, DataWithLen(2, 0));
    put("data_len999", live, DataWithLen(2, 999));
    put("data_len1001", live, DataWithLen(2, 1001));
    Frame bad = Data(6, 1, 1, 0);
    // Flips one bit after the CRC was written and leaves the CRC alone. kFixCrc must stay clear in
    // this header, or the fuzzer would write a matching CRC.
    bad[500] ^= 0x10;
    put("data_bad_crc", live, bad);
    h = live;
    h.flags &= static_cast<std::uint8_t>(~kf::kSampling);
    put("data_sampling_off", h, Data(7, 1, 1, 0));
    h = named;
    h.source = static_cast<std::uint8_t>(kf::Source::kStranger);
    put("data_stranger", h, Data(1, 1, 1, 0));
    // Still carries the flags of named from the case before; only the source changes.
    h.source = static_cast<std::uint8_t>(kf::Source::kBoardOtherPort);
    put("data_board_other_port", h, Data(1, 1, 1, 0));
    Frame ch0 = Data(1, 1, 1, 0);
    // Patches a finished frame, so the CRC is written again; the address outside 1-32 is then the
    // only thing out of order.
    WriteWord(ch0.data(), kPosAddr, 0);
    PutCrc(ch0.data(), DataCrcPos(kMaxDataLen));
    put("data_addr0", live, ch0);
    Frame ch33 = ch0;
    WriteWord(ch33.data(), kPosAddr, 33);
    PutCrc(ch33.data(), DataCrcPos(kMaxDataLen));
    put("data_addr33", live, ch33);

    // Replies.
    put("reply_connected", live, Reply(RPL_BRD_CONNECTED, 1));
    put("reply_disconnected", live, Reply(RPL_BRD_CONNECTED, 0));
    // Non-zero as a word but zero in its low byte, which tells a test of the whole value from a
    // test of one byte.
    put("reply_connected_0100", named, Reply(RPL_BRD_CONNECTED, 0x0100));
    put("reply_ip_setted0", live, Reply(RPL_IP_SETTED, 0));
    put("reply_di5", named, Reply(RPL_DI_DATA, 5));
    put("reply_unknown", live, Reply(0x1234, 1));
    put("reply_len0", live, ReplyWithLen(0, 0, 0));
    put("reply_len8", live, ReplyWithLen(RPL_DI_DATA, 9, 8));
    put("reply_len31", live, ReplyWithLen(RPL_BRD_CONNECTED, 1, 31));
    put("reply_len32", live, ReplyWithLen(RPL_BRD_CONNECTED, 1, 32));
    Frame addr1 = Reply(RPL_BRD_CONNECTED, 1);
    WriteWord(addr1.data(), kPosAddr, 1);
    PutCrc(addr1.data(), ReplyCrcPos(4));
    put("reply_addr1", live, addr1);
    h = live;
    h.flags &= static_cast<std::uint8_t>(~kf::kSampling);
    put("reply_sampling_off", h, Reply(RPL_DI_DATA, 0xFFFF));
    Frame shortReply = Reply(RPL_BRD_CONNECTED, 0);
    // Cuts the frame after Cmd, while Len still says 4.
    shortReply.resize(8);  // Value and CRC read as zero
    h = live;
    // The cut frame has no CRC of its own, so this bit has the fuzzer supply one.
    h.flags |= kf::kFixCrc;
    put("reply_short_fixcrc", h, shortReply);

    // Sizes at the receive limit.
    put("empty", live, Frame{});
    // A valid reply followed by zeros up to the buffer size; the push_back below takes it one byte
    // past.
    Frame full(kRcvBufSize, 0);
    BuildReply(full.data(), RPL_DI_DATA, 3);
    put("size3000", live, full);
    full.push_back(0);
    put("size3001", live, full);

    // Address commands.
    auto addr = [&](const char* name, bool server, std::int32_t port, const std::string& text) {
        Write(adir / name, kf::WriteAddressInput({server, port, text}));
    };
    addr("local_192", false, 8000, "192.168.0.10");
    addr("server_192", true, 8000, "192.168.0.10");
    // The port does not fit 16 bits; its low 16 bits are 70000 - 65536 = 4464.
    addr("local_loopback_70000", false, 70000, "127.0.0.5");
    // The longest dotted-decimal text, 15 characters; text16 below is one longer.
    addr("server_max", true, -1, "255.255.255.255");
    addr("local_zero", false, 0, "0.0.0.0");
    addr("text16", false, 8000, "1234567890123456");
    addr("text40", true, 8000, std::string(40, '9'));
    addr("three_parts", false, 8000, "1.2.3");
    addr("leading_zero", false, 8000, "01.2.3.4");
    // The explicit length, 8 + 1 + 4 = 13, keeps the zero and the tail; without it the string
    // would end after 10.0.0.1.
    addr("embedded_zero", true, 8000, std::string("10.0.0.1\0junk", 13));
    addr("empty", false, 8000, "");
    return 0;
}
