/*
 * Lays out whole frames in the caller's buffer: header first, then the body, and the CRC last,
 * since it covers every byte before it. Acknowledgements go through the plain command builder,
 * while address commands, replies and data frames place their fields themselves. No state is kept
 * between calls.
 */
#include "protocol/frame.h"

#include <cstring>

namespace korvat::frame {

namespace {
void WriteHeader(std::uint8_t* buf, std::uint16_t sync, std::uint16_t addr, std::uint16_t len) {
    WriteWord(buf, kPosSync, sync);
    WriteWord(buf, kPosAddr, addr);
    WriteWord(buf, kPosLen, len);
}
}  // namespace

std::size_t BuildCommand(std::uint8_t* buf, std::uint16_t addr, std::uint16_t cmd,
                         const std::uint16_t* payload, std::size_t payloadWords) {
    // Len counts the command word and payload in bytes: two payload words give 2 + 4 = 6, so the
    // CRC sits at 12 and the frame is 14 bytes.
    const auto len = static_cast<std::uint16_t>(2 + 2 * payloadWords);
    WriteHeader(buf, SYNC_FRAME, addr, len);
    WriteWord(buf, kPosCmd, cmd);
    for (std::size_t k = 0; k < payloadWords; ++k) WriteWord(buf, kPosCmd + 2 + 2 * k, payload[k]);
    const std::size_t crcPos = CommandCrcPos(len);
    PutCrc(buf, crcPos);
    return crcPos + 2;
}

std::size_t BuildAddressCommand(std::uint8_t* buf, std::uint16_t cmd, const char* ip, int port) {
    // Len says 8 although 20 bytes follow the header (command 2, port 2, text 16), so the CRC
    // position is a constant, not derived from Len.
    WriteHeader(buf, SYNC_FRAME, ADDR_BOARD, kAddrCmdLen);
    WriteWord(buf, kPosCmd, cmd);
    WriteWord(buf, 8, static_cast<std::uint16_t>(static_cast<unsigned>(port) & 0xFFFF));
    std::uint8_t* text = buf + 10;
    std::size_t n = 0;
    // Text of 16 characters or more is cut to 16 and fills the field without a terminating zero.
    while (n < kAddrTextSize && ip[n] != '\0') {
        text[n] = static_cast<std::uint8_t>(ip[n]);
        ++n;
    }
    std::memset(text + n, 0, kAddrTextSize - n);
    PutCrc(buf, kAddrCmdCrcPos);
    return kAddrCmdFrameSize;
}

std::size_t BuildAck(std::uint8_t* buf, std::uint16_t channel) {
    const std::uint16_t payload[2] = {1, 0};
    return BuildCommand(buf, channel, CMD_DATA_ACK, payload, 2);
}

std::size_t BuildReply(std::uint8_t* buf, std::uint16_t cmd, std::uint16_t value) {
    WriteHeader(buf, SYNC_REPLY, 0, 4);
    WriteWord(buf, kPosCmd, cmd);
    WriteWord(buf, kPosValue, value);
    PutCrc(buf, ReplyCrcPos(4));
    return kReplyFrameSize;
}

std::size_t BuildDataFrame(std::uint8_t* buf, std::uint16_t channel, std::uint32_t pkgCnt,
                           std::uint32_t timerMark, const std::int16_t* samples) {
    WriteHeader(buf, SYNC_FRAME, channel, kMaxDataLen);
    WriteSplit32(buf, kPosPkgCntHi, pkgCnt);
    WriteSplit32(buf, kPosTimerMarkHi, timerMark);
    // The cast keeps the bit pattern: a sample of -1 goes out as FF FF.
    for (std::size_t s = 0; s < kSamplesPerFrame; ++s)
        WriteWord(buf, kPosSamples + 2 * s, static_cast<std::uint16_t>(samples[s]));
    PutCrc(buf, DataCrcPos(kMaxDataLen));
    return kDataFrameSize;
}

}  // namespace korvat::frame
