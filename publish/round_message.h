// The round message: one round of one board as a versioned binary record,
// the unit published to the stream (docs/stream-format.md). Encoding and
// decoding live here only; nothing in this file touches the network.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "acquire/assembler.h"
#include "acquire/session.h"
#include "publish/run_id.h"

namespace korvat::publish {

/// "KVRM" read as a little-endian word.
inline constexpr std::uint32_t kRoundMagic = 0x4D52564B;
/// Version 2 carries the run id and the run's metadata in every round,
/// version 3 also each block's own receive time.
inline constexpr std::uint16_t kRoundVersion = 3;
/// Longest board name a message carries (longer ones are cut).
inline constexpr std::size_t kMaxBoardName = 255;
/// Longest metadata text a round carries (docs/stream-format.md).
inline constexpr std::size_t kMaxMetaBytes = 8192;

/// Bits of RoundHeader::flags.
enum RoundFlags : std::uint16_t {
    kFlagEnd = 1,           ///< no values: the run ended after `round` rounds
    kFlagHaveCount = 2,     ///< pkgCnt and timerMark are known
    kFlagFromChannel1 = 4,  ///< ... and are channel 1's own
};

/// Everything of a round message but its values.
struct RoundHeader {
    std::uint16_t version = kRoundVersion;
    std::uint16_t flags = 0;
    std::string_view board;  ///< into the message (decode) or the caller's text (encode)
    RunId runId{};
    std::uint64_t round = 0;
    std::uint32_t epoch = 0;
    std::int64_t receiveTimeNs = 0;  ///< UTC ns; 0: no block of the round arrived
    std::uint32_t pkgCnt = 0;
    std::uint32_t timerMark = 0;
    double sampleRate = 0;  ///< samples per second per channel
    std::uint8_t rangeCode = 0;
    std::uint16_t samplesPerBlock = acquire::kSamplesPerBlock;
    std::uint32_t channelMask = 0;  ///< bit c-1: channel c was recorded
    std::uint32_t lostMask = 0;     ///< bit c-1: channel c's block is missing (no values)
    /// The run's metadata message (JSON, meta_message.h), at most kMaxMetaBytes.
    std::string_view meta;
};

/// Bytes before the values for a board name of nameBytes (cut to
/// kMaxBoardName) and metadata of metaBytes (cut to kMaxMetaBytes).
std::size_t HeaderBytes(std::size_t nameBytes, std::size_t metaBytes = 0);
/// The largest message for a board name of nameBytes, `channels` channels
/// and metadata of metaBytes.
std::size_t MaxMessageBytes(std::size_t nameBytes, std::size_t channels, std::size_t metaBytes = 0);

/// Writes a round into out (at least MaxMessageBytes of room): the header
/// (its receive time the earliest of its blocks'), the receive time of each
/// channel present (in mask, not lost) in ascending channel order, then
/// their volts, 500 float32 each. channels[k] is rows' column k.
/// Returns the bytes written.
std::size_t EncodeRound(const acquire::Rows& rows, const unsigned* channels, RoundHeader header,
                        unsigned char* out);
/// The end-of-run message: no values, flags kFlagEnd, round = rounds in the run.
std::size_t EncodeEnd(RoundHeader header, unsigned char* out);

/// A decoded message: its header and a view of its values.
struct RoundView {
    RoundHeader header;
    const unsigned char* times = nullptr;   ///< int64 UTC ns, one per channel present
    const unsigned char* values = nullptr;  ///< float32 little-endian, channel after channel
    /// Channel c's 500 volts into out; false when it is not in the message.
    bool Volts(unsigned channel, float* out) const;
    /// When channel c's block arrived on the acquiring host (UTC ns); 0 when
    /// it is not in the message or its time was not known.
    std::int64_t ReceiveTimeNs(unsigned channel) const;
    /// The round's blocks as a local session hands them out: one per channel
    /// present, in ascending channel order, into out (room for kChannels).
    /// hostTime counts from startTimeNs, the run's start. Returns how many.
    std::size_t Blocks(std::int64_t startTimeNs, acquire::Block* out) const;

  private:
    // Channel c's place among the blocks present; -1 if not present.
    int Place(unsigned channel) const;
};

/// Reads a message; false (with why) for anything that is not a complete
/// round message of a version this code reads, or whose receive time is
/// not the earliest of its blocks'.
bool DecodeRound(const void* data, std::size_t bytes, RoundView* view, std::string* why);

/// The round index of a message without decoding the rest; false if too
/// short or not of this version.
bool PeekRound(const void* data, std::size_t bytes, std::uint64_t* round);

}  // namespace korvat::publish
