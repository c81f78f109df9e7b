// Wire layout of the Pellix board's frames: codes, sizes, field access and
// the CRC field. The driver, the simulated board and the tests all build and
// read frames through this header, so the layout is written down only here.
#pragma once

#include <cstddef>
#include <cstdint>

#include "protocol/board.h"
#include "protocol/crc.h"

namespace korvat::frame {

// Sync words (first field of every frame).
inline constexpr std::uint16_t SYNC_FRAME = 0xA55A;  // command and data frames
inline constexpr std::uint16_t SYNC_REPLY = 0xA5AB;  // reply frames

// Command codes (host to board).
inline constexpr std::uint16_t CMD_BRD_CONNECT = 0xAACC;
inline constexpr std::uint16_t CMD_SET_LOCAL_IP = 0x00F4;
inline constexpr std::uint16_t CMD_SET_SERVER_IP = 0x00F5;
inline constexpr std::uint16_t CMD_DO_OUTPUT = 0xA001;
inline constexpr std::uint16_t CMD_DATA_ACK = 0xA002;
inline constexpr std::uint16_t CMD_SET_PARAM = 0x00A4;
inline constexpr std::uint16_t CMD_START_SAMPLE = 0x00A0;
inline constexpr std::uint16_t CMD_STOP_SAMPLE = 0x00B0;

// Reply codes (board to host).
inline constexpr std::uint16_t RPL_BRD_CONNECTED = 0xAACC;
inline constexpr std::uint16_t RPL_IP_SETTED = 0x00A5;
inline constexpr std::uint16_t RPL_DI_DATA = 0xAADD;

// Addr selectors of the commands that do not name a channel.
inline constexpr std::uint16_t ADDR_BOARD = 0;
inline constexpr std::uint16_t ADDR_SAMPLING = 1;  // DO output, start, stop
inline constexpr std::uint16_t ADDR_RATE = 0;
inline constexpr std::uint16_t ADDR_RANGE = 8;

// Sizes and limits.
inline constexpr std::size_t kSendBufSize = board::kSendBufSize;
inline constexpr std::size_t kRcvBufSize = board::kRcvBufSize;
inline constexpr std::size_t kHeaderSize = 6;       // Sync, Addr, Len
inline constexpr std::size_t kDataHeaderSize = 14;  // + packet count, timer mark
inline constexpr std::size_t kChannels = board::kChannels;
inline constexpr std::size_t kGroupSize = board::kGroupSize;
inline constexpr std::size_t kSamplesPerFrame = board::kSamplesPerBlock;
inline constexpr std::size_t kRowSize = board::kRowSize;
inline constexpr std::uint16_t kMaxDataLen = 1000;
inline constexpr std::uint16_t kMaxReplyLen = 31;
inline constexpr std::size_t kSampleBytes = 2 * kSamplesPerFrame;                 // always copied
inline constexpr std::size_t kDataFrameSize = kDataHeaderSize + kMaxDataLen + 2;  // 1016
inline constexpr std::size_t kReplyFrameSize = 12;
inline constexpr std::size_t kAckFrameSize = 14;
inline constexpr std::size_t kAddrTextSize = 16;
inline constexpr std::size_t kAddrCmdCrcPos = 26;  // whatever Len says
inline constexpr std::size_t kAddrCmdFrameSize = 28;
inline constexpr std::uint16_t kAddrCmdLen = 8;

// Field positions.
inline constexpr std::size_t kPosSync = 0;
inline constexpr std::size_t kPosAddr = 2;
inline constexpr std::size_t kPosLen = 4;
inline constexpr std::size_t kPosCmd = 6;
inline constexpr std::size_t kPosValue = 8;
inline constexpr std::size_t kPosPkgCntHi = 6;
inline constexpr std::size_t kPosPkgCntLo = 8;
inline constexpr std::size_t kPosTimerMarkHi = 10;
inline constexpr std::size_t kPosTimerMarkLo = 12;
inline constexpr std::size_t kPosSamples = 14;

// 16-bit little-endian word at byte position pos.
inline std::uint16_t ReadWord(const std::uint8_t* frame, std::size_t pos) {
    return static_cast<std::uint16_t>(frame[pos] | (frame[pos + 1] << 8));
}
inline void WriteWord(std::uint8_t* frame, std::size_t pos, std::uint16_t value) {
    frame[pos] = static_cast<std::uint8_t>(value & 0xFF);
    frame[pos + 1] = static_cast<std::uint8_t>(value >> 8);
}

// 32-bit counter carried as two words, high half first.
inline std::uint32_t ReadSplit32(const std::uint8_t* frame, std::size_t posHi) {
    return (static_cast<std::uint32_t>(ReadWord(frame, posHi)) << 16) | ReadWord(frame, posHi + 2);
}
inline void WriteSplit32(std::uint8_t* frame, std::size_t posHi, std::uint32_t value) {
    WriteWord(frame, posHi, static_cast<std::uint16_t>(value >> 16));
    WriteWord(frame, posHi + 2, static_cast<std::uint16_t>(value & 0xFFFF));
}

// CRC field: CalcCrc of bytes [0, crcPos), high byte of the result first.
inline void PutCrc(std::uint8_t* frame, std::size_t crcPos) {
    const std::uint16_t c = crc::Calc(frame, crcPos);
    frame[crcPos] = static_cast<std::uint8_t>(c >> 8);
    frame[crcPos + 1] = static_cast<std::uint8_t>(c & 0xFF);
}
inline bool CrcMatches(const std::uint8_t* frame, std::size_t crcPos) {
    const std::uint16_t stored =
        static_cast<std::uint16_t>((frame[crcPos] << 8) | frame[crcPos + 1]);
    return stored == crc::Calc(frame, crcPos);
}

// CRC positions of the frame kinds, from their Len field.
inline constexpr std::size_t CommandCrcPos(std::uint16_t len) {
    return kHeaderSize + len;
}
inline constexpr std::size_t ReplyCrcPos(std::uint16_t len) {
    return kHeaderSize + len;
}
inline constexpr std::size_t DataCrcPos(std::uint16_t len) {
    return kDataHeaderSize + len;
}

// Builders. Each writes one whole frame at buf and returns its length.
// The buffer must hold the returned length (kSendBufSize always suffices for
// commands and replies, kDataFrameSize for data frames).

// A plain command: header, Cmd, payload words, CRC at 6 + Len.
std::size_t BuildCommand(std::uint8_t* buf, std::uint16_t addr, std::uint16_t cmd,
                         const std::uint16_t* payload, std::size_t payloadWords);
// Set-address commands (CMD_SET_LOCAL_IP, CMD_SET_SERVER_IP): Len 8, port
// word (low 16 bits), 16 bytes of address text zero-padded, CRC at 26.
std::size_t BuildAddressCommand(std::uint8_t* buf, std::uint16_t cmd, const char* ip, int port);
// Data acknowledgement for a channel.
std::size_t BuildAck(std::uint8_t* buf, std::uint16_t channel);
// Reply frame with Cmd and Value (Len 4).
std::size_t BuildReply(std::uint8_t* buf, std::uint16_t cmd, std::uint16_t value);
// Full data frame: Len 1000, 500 samples.
std::size_t BuildDataFrame(std::uint8_t* buf, std::uint16_t channel, std::uint32_t pkgCnt,
                           std::uint32_t timerMark, const std::int16_t* samples);

// Samples of a data frame (little-endian signed codes from byte 14).
inline std::int16_t ReadSample(const std::uint8_t* frame, std::size_t index) {
    return static_cast<std::int16_t>(ReadWord(frame, kPosSamples + 2 * index));
}

}  // namespace korvat::frame
