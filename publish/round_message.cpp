// Little-endian throughout; the hosts Korvat builds for are, and the values
// are copied as they are in memory.
#include "publish/round_message.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace korvat::publish {

static_assert(std::endian::native == std::endian::little, "the layout is little-endian");

namespace {

// magic, version, flags, name length; then after the name: run id, round,
// epoch, receive time, count, mark, rate, range, samples per block, the two
// masks, metadata length; then the metadata.
constexpr std::size_t kLead = 4 + 2 + 2 + 1;
constexpr std::size_t kTail = kRunIdBytes + 8 + 4 + 8 + 4 + 4 + 8 + 1 + 2 + 4 + 4 + 2;
constexpr std::size_t kBlockBytes = acquire::kSamplesPerBlock * sizeof(float);
constexpr std::size_t kTimeBytes = sizeof(std::int64_t);  // a block's receive time

// Copied bytewise because a name of arbitrary length leaves the later fields unaligned. The width
// comes from T, so the type of the argument decides the layout.
template <typename T>
unsigned char* Put(unsigned char* p, T v) {
    std::memcpy(p, &v, sizeof v);
    return p + sizeof v;
}
template <typename T>
const unsigned char* Get(const unsigned char* p, T* v) {
    std::memcpy(v, p, sizeof *v);
    return p + sizeof *v;
}

// Too long a text is left out, never cut: a cut one is no JSON.
std::size_t MetaBytesOf(std::string_view meta) {
    return meta.size() <= kMaxMetaBytes ? meta.size() : 0;
}

unsigned char* PutHeader(const RoundHeader& h, unsigned char* p) {
    const std::size_t n = std::min(h.board.size(), kMaxBoardName);
    const std::size_t m = MetaBytesOf(h.meta);
    p = Put(p, kRoundMagic);
    p = Put(p, kRoundVersion);
    p = Put(p, h.flags);
    p = Put(p, static_cast<std::uint8_t>(n));
    std::memcpy(p, h.board.data(), n);
    p += n;
    std::memcpy(p, h.runId.data(), kRunIdBytes);
    p += kRunIdBytes;
    p = Put(p, h.round);
    p = Put(p, h.epoch);
    p = Put(p, h.receiveTimeNs);
    p = Put(p, h.pkgCnt);
    p = Put(p, h.timerMark);
    p = Put(p, h.sampleRate);
    p = Put(p, h.rangeCode);
    p = Put(p, h.samplesPerBlock);
    p = Put(p, h.channelMask);
    p = Put(p, h.lostMask);
    p = Put(p, static_cast<std::uint16_t>(m));
    if (m > 0) std::memcpy(p, h.meta.data(), m);
    return p + m;
}

}  // namespace

std::size_t HeaderBytes(std::size_t nameBytes, std::size_t metaBytes) {
    return kLead + std::min(nameBytes, kMaxBoardName) + kTail +
           (metaBytes <= kMaxMetaBytes ? metaBytes : 0);
}

std::size_t MaxMessageBytes(std::size_t nameBytes, std::size_t channels, std::size_t metaBytes) {
    return HeaderBytes(nameBytes, metaBytes) + channels * (kTimeBytes + kBlockBytes);
}

std::size_t EncodeRound(const acquire::Rows& rows, const unsigned* channels, RoundHeader h,
                        unsigned char* out) {
    h.round = rows.round;
    h.epoch = rows.epoch;
    h.pkgCnt = rows.pkgCnt;
    h.timerMark = rows.timerMark;
    h.flags = static_cast<std::uint16_t>((rows.haveCount ? kFlagHaveCount : 0) |
                                         (rows.fromChannel1 ? kFlagFromChannel1 : 0));
    h.channelMask = h.lostMask = 0;
    h.receiveTimeNs = 0;
    // Column of each channel present, in channel order.
    int column[acquire::kChannels];
    std::fill(std::begin(column), std::end(column), -1);
    for (std::size_t k = 0; k < rows.columns; ++k) {
        const unsigned c = channels[k];
        h.channelMask |= 1u << (c - 1);
        if (rows.missingMask & (1u << k)) {
            h.lostMask |= 1u << (c - 1);
            continue;
        }
        column[c - 1] = static_cast<int>(k);
        const std::int64_t t = rows.receiveTimeNs ? rows.receiveTimeNs[k] : 0;
        // The round's first arrival.
        if (t != 0 && (h.receiveTimeNs == 0 || t < h.receiveTimeNs)) h.receiveTimeNs = t;
    }
    unsigned char* p = PutHeader(h, out);
    // Each block's own arrival, then the values, both in channel order.
    std::size_t from[acquire::kChannels];  // the present channels' columns, in channel order
    std::size_t present = 0;
    for (unsigned c = 0; c < acquire::kChannels; ++c) {
        if (column[c] < 0) continue;
        from[present++] = static_cast<std::size_t>(column[c]);
        p = Put(p, rows.receiveTimeNs ? rows.receiveTimeNs[column[c]] : std::int64_t{0});
    }
    // Straight from the rows into the message, the one copy of the values:
    // four rows at a time, each read once and spread over the channels'
    // blocks, four samples of a block written together.
    static_assert(acquire::kSamplesPerBlock % 4 == 0);
    const std::size_t cols = rows.columns;
    for (unsigned s = 0; s < acquire::kSamplesPerBlock; s += 4) {
        const float* r = rows.values + s * cols;
        unsigned char* to = p + s * sizeof(float);
        for (std::size_t k = 0; k < present; ++k, to += kBlockBytes) {
            const std::size_t c = from[k];
            const float four[4] = {r[c], r[cols + c], r[2 * cols + c], r[3 * cols + c]};
            std::memcpy(to, four, sizeof four);
        }
    }
    p += present * kBlockBytes;
    return static_cast<std::size_t>(p - out);
}

// channelMask stays as the caller gave it although no blocks follow; kFlagEnd is what makes
// DecodeRound expect none.
std::size_t EncodeEnd(RoundHeader h, unsigned char* out) {
    h.flags = kFlagEnd;
    h.lostMask = 0;
    return static_cast<std::size_t>(PutHeader(h, out) - out);
}

bool DecodeRound(const void* data, std::size_t bytes, RoundView* view, std::string* why) {
    auto fail = [&](const char* what) {
        if (why) *why = what;
        return false;
    };
    const auto* p = static_cast<const unsigned char*>(data);
    if (bytes < kLead) return fail("too short for a round message");
    std::uint32_t magic = 0;
    RoundHeader& h = view->header;
    std::uint8_t n = 0;
    p = Get(p, &magic);
    if (magic != kRoundMagic) return fail("not a round message (wrong magic word)");
    p = Get(p, &h.version);
    if (h.version != kRoundVersion)
        return fail("a round message of a version this korvat does not read");
    p = Get(p, &h.flags);
    p = Get(p, &n);
    if (bytes < kLead + n + kTail) return fail("truncated round message");
    h.board = std::string_view(reinterpret_cast<const char*>(p), n);
    p += n;
    std::memcpy(h.runId.data(), p, kRunIdBytes);
    p += kRunIdBytes;
    p = Get(p, &h.round);
    p = Get(p, &h.epoch);
    p = Get(p, &h.receiveTimeNs);
    p = Get(p, &h.pkgCnt);
    p = Get(p, &h.timerMark);
    p = Get(p, &h.sampleRate);
    p = Get(p, &h.rangeCode);
    p = Get(p, &h.samplesPerBlock);
    p = Get(p, &h.channelMask);
    p = Get(p, &h.lostMask);
    std::uint16_t m = 0;
    p = Get(p, &m);
    if (m > kMaxMetaBytes) return fail("round message: metadata too long");
    if (bytes < kLead + n + kTail + m) return fail("truncated round message");
    h.meta = std::string_view(reinterpret_cast<const char*>(p), m);
    p += m;
    if (h.samplesPerBlock != acquire::kSamplesPerBlock)
        return fail("a round message with blocks of another size");
    if ((h.lostMask & ~h.channelMask) != 0)
        return fail("round message: lost channels not in its mask");
    const std::size_t present =
        (h.flags & kFlagEnd) ? 0
                             : static_cast<std::size_t>(std::popcount(h.channelMask & ~h.lostMask));
    if (bytes != kLead + n + kTail + m + present * (kTimeBytes + kBlockBytes))
        return fail("round message: its length does not match its channels");
    // The round's receive time is its first block's (0: none known).
    std::int64_t first = 0;
    for (std::size_t k = 0; k < present; ++k) {
        std::int64_t t = 0;
        std::memcpy(&t, p + k * kTimeBytes, sizeof t);
        if (t != 0 && (first == 0 || t < first)) first = t;
    }
    if (!(h.flags & kFlagEnd) && first != h.receiveTimeNs)
        return fail("round message: its receive time is not its first block's");
    view->times = p;
    view->values = p + present * kTimeBytes;
    return true;
}

int RoundView::Place(unsigned channel) const {
    if (channel < 1 || channel > acquire::kChannels) return -1;
    const std::uint32_t present = header.channelMask & ~header.lostMask;
    const std::uint32_t bit = 1u << (channel - 1);
    if ((header.flags & kFlagEnd) || !(present & bit)) return -1;
    return std::popcount(present & (bit - 1));
}

bool RoundView::Volts(unsigned channel, float* out) const {
    const int k = Place(channel);
    if (k < 0) return false;
    std::memcpy(out, values + static_cast<std::size_t>(k) * kBlockBytes, kBlockBytes);
    return true;
}

std::int64_t RoundView::ReceiveTimeNs(unsigned channel) const {
    const int k = Place(channel);
    std::int64_t t = 0;
    if (k >= 0) std::memcpy(&t, times + static_cast<std::size_t>(k) * kTimeBytes, sizeof t);
    return t;
}

std::size_t RoundView::Blocks(std::int64_t startTimeNs, acquire::Block* out) const {
    std::size_t n = 0;
    for (unsigned c = 1; c <= acquire::kChannels; ++c) {
        acquire::Block& b = out[n];
        if (!Volts(c, b.volts)) continue;
        b.channel = static_cast<std::uint16_t>(c);
        b.round = header.round;
        b.pkgCnt = header.pkgCnt;
        b.timerMark = header.timerMark;
        b.epoch = header.epoch;
        b.receiveTimeNs = ReceiveTimeNs(c);
        b.hostTime = b.receiveTimeNs && startTimeNs
                         ? static_cast<double>(b.receiveTimeNs - startTimeNs) * 1e-9
                         : 0;
        ++n;
    }
    return n;
}

bool PeekRound(const void* data, std::size_t bytes, std::uint64_t* round) {
    const auto* p = static_cast<const unsigned char*>(data);
    if (bytes < kLead) return false;
    std::uint16_t version = 0;
    std::memcpy(&version, p + 4, sizeof version);
    if (version != kRoundVersion) return false;
    const std::size_t n = p[kLead - 1];
    if (bytes < kLead + n + kRunIdBytes + 8) return false;
    std::memcpy(round, p + kLead + n + kRunIdBytes, sizeof *round);
    return true;
}

}  // namespace korvat::publish
