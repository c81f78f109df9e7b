#include "files/deflate_blocks.h"

#include <algorithm>
#include <cstring>

namespace korvat::files {

namespace {

constexpr unsigned kEndOfBlock = 256;
constexpr unsigned kMaxBits = 15;       // a literal's code
constexpr unsigned kMaxLengthBits = 7;  // a code length's code
// Counts and next codes indexed by length, 0 to kMaxBits and one past it.
constexpr std::size_t kLengthSlots = kMaxBits + 2;
// The order deflate sends the code lengths' code lengths in.
constexpr std::array<std::uint8_t, 19> kLengthOrder = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                       11, 4,  12, 3, 13, 2, 14, 1, 15};
constexpr std::array<std::uint8_t, 19> kRunExtraBits = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                        0, 0, 0, 0, 0, 0, 2, 3, 7};

// Code lengths of a Huffman code for freq (n symbols, n at most 288),
// none longer than limit: a complete code whenever two or more symbols
// occur; a single symbol gets 1 bit and a second, unused one too, so the
// code is still complete (a decoder refuses an incomplete code-length code).
void Lengths(const std::uint32_t* freq, unsigned n, unsigned limit, std::uint8_t* lengths) {
    struct Leaf {
        std::uint32_t freq;
        std::uint16_t symbol;
    };
    std::array<Leaf, 288> leaves{};
    unsigned m = 0;
    for (unsigned s = 0; s < n; ++s) {
        lengths[s] = 0;
        if (freq[s] != 0) leaves[m++] = {freq[s], static_cast<std::uint16_t>(s)};
    }
    if (m == 0) return;
    if (m == 1) {
        lengths[leaves[0].symbol] = 1;
        lengths[leaves[0].symbol == 0 ? 1 : 0] = 1;
        return;
    }
    std::sort(leaves.begin(), leaves.begin() + m, [](const Leaf& a, const Leaf& b) {
        return a.freq != b.freq ? a.freq < b.freq : a.symbol < b.symbol;
    });
    // Two queues: the leaves in order, and the inner nodes, made in order of
    // weight. Node k < m is leaf k; the root is 2m - 2.
    std::array<std::uint64_t, 2 * 288> weight{};
    std::array<std::uint16_t, 2 * 288> parent{};
    for (unsigned k = 0; k < m; ++k) weight[k] = leaves[k].freq;
    unsigned leaf = 0, inner = m;
    for (unsigned k = m; k < 2 * m - 1; ++k) {
        auto take = [&] {
            if (leaf < m && (inner >= k || weight[leaf] <= weight[inner])) return leaf++;
            return inner++;
        };
        const unsigned a = take();
        const unsigned b = take();
        weight[k] = weight[a] + weight[b];
        parent[a] = parent[b] = static_cast<std::uint16_t>(k);
    }
    // Depths from the root down (weight reused for them).
    std::array<unsigned, 64> count{};
    weight[2 * m - 2] = 0;
    for (unsigned k = 2 * m - 2; k-- > 0;) {
        weight[k] = weight[parent[k]] + 1;
        if (k < m) ++count[std::min<std::uint64_t>(weight[k], count.size() - 1)];
    }
    // Longer codes than limit folded in, then the code made complete again
    // by lengthening shorter ones (each turn takes one unit of the Kraft sum
    // from limit's codes and splits a shorter code in two).
    for (unsigned b = limit + 1; b < count.size(); ++b) {
        count[limit] += count[b];
        count[b] = 0;
    }
    std::uint64_t total = 0;
    for (unsigned b = 1; b <= limit; ++b) total += std::uint64_t{count[b]} << (limit - b);
    while (total != (std::uint64_t{1} << limit)) {
        --count[limit];
        for (unsigned b = limit - 1; b > 0; --b)
            if (count[b] != 0) {
                --count[b];
                count[b + 1] += 2;
                break;
            }
        --total;
    }
    // The rarest symbols get the longest codes.
    unsigned next = 0;
    for (unsigned b = limit; b > 0; --b)
        for (unsigned j = 0; j < count[b]; ++j)
            lengths[leaves[next++].symbol] = static_cast<std::uint8_t>(b);
}

// Canonical codes of lengths, bit-reversed for a sink that sends the least
// significant bit first.
void Codes(const std::uint8_t* lengths, unsigned n, std::uint16_t* codes) {
    std::array<unsigned, kLengthSlots> count{};
    for (unsigned s = 0; s < n; ++s) ++count[lengths[s]];
    count[0] = 0;
    std::array<unsigned, kLengthSlots> next{};
    unsigned code = 0;
    for (unsigned b = 1; b <= kMaxBits; ++b) {
        code = (code + count[b - 1]) << 1;
        next[b] = code;
    }
    for (unsigned s = 0; s < n; ++s) {
        const unsigned len = lengths[s];
        if (len == 0) {
            codes[s] = 0;
            continue;
        }
        unsigned c = next[len]++, reversed = 0;
        for (unsigned b = 0; b < len; ++b, c >>= 1) reversed = (reversed << 1) | (c & 1);
        codes[s] = static_cast<std::uint16_t>(reversed);
    }
}

}  // namespace

void BitSink::Bytes(const unsigned char* from, std::size_t n) {
    Align();
    if (n == 0) return;
    if (n > capacity_ - size_) {
        overflow_ = true;
        return;
    }
    std::memcpy(out_ + size_, from, n);
    size_ += n;
}

void BitSink::PutCodes(const unsigned char* bytes, std::size_t n, const std::uint16_t* code,
                       const std::uint8_t* length) {
    // The state in locals: a store through the output's bytes could alias
    // the members, and the compiler would reload them for every byte.
    std::uint64_t acc = acc_;
    unsigned held = held_;
    unsigned char* out = out_;
    std::size_t size = size_;
    const std::size_t room = capacity_ >= 4 ? capacity_ - 4 : 0;
    std::size_t i = 0;
    // Two codes a turn: held stays below 32, so at most 62 bits are held.
    while (i + 2 <= n) {
        const unsigned a = bytes[i], b = bytes[i + 1];
        acc |= static_cast<std::uint64_t>(code[a]) << held;
        held += length[a];
        acc |= static_cast<std::uint64_t>(code[b]) << held;
        held += length[b];
        i += 2;
        if (held >= 32) {
            if (size > room) break;
            for (int k = 0; k < 4; ++k) out[size + k] = static_cast<unsigned char>(acc >> (8 * k));
            size += 4;
            acc >>= 32;
            held -= 32;
        }
    }
    acc_ = acc;
    held_ = held;
    size_ = size;
    // Near the end of the buffer (where the rest overflows), one by one.
    if (held_ >= 32) Spill();
    for (; i < n; ++i) Put(code[bytes[i]], length[bytes[i]]);
}

void LiteralCode::Build(const unsigned char* bytes, std::size_t n) {
    // Four tables: counting one byte after another into one would wait on
    // the same counter whenever two bytes repeat.
    std::array<std::array<std::uint32_t, 256>, 4> parts{};
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        ++parts[0][bytes[i]];
        ++parts[1][bytes[i + 1]];
        ++parts[2][bytes[i + 2]];
        ++parts[3][bytes[i + 3]];
    }
    for (; i < n; ++i) ++parts[0][bytes[i]];
    std::array<std::uint32_t, kSymbols> freq{};
    for (unsigned b = 0; b < 256; ++b)
        freq[b] = parts[0][b] + parts[1][b] + parts[2][b] + parts[3][b];
    freq[kEndOfBlock] = 1;
    Lengths(freq.data(), kSymbols, kMaxBits, length_.data());
    Codes(length_.data(), kSymbols, code_.data());
    dataBits_ = 0;
    for (unsigned s = 0; s < kSymbols; ++s) dataBits_ += std::uint64_t{freq[s]} * length_[s];

    // The code lengths, then the one distance code of zero bits (no
    // distances: all literals), as one run-length coded sequence.
    std::array<std::uint8_t, kRunValues> seq{};
    std::copy(length_.begin(), length_.end(), seq.begin());
    seq[kSymbols] = 0;
    runs_ = 0;
    std::array<std::uint32_t, 19> lengthFreq{};
    auto run = [&](unsigned symbol, unsigned extra) {
        runSymbol_[runs_] = static_cast<std::uint8_t>(symbol);
        runExtra_[runs_] = static_cast<std::uint8_t>(extra);
        ++runs_;
        ++lengthFreq[symbol];
    };
    for (unsigned k = 0; k < seq.size();) {
        const unsigned v = seq[k];
        unsigned r = 1;
        while (k + r < seq.size() && seq[k + r] == v) ++r;
        k += r;
        if (v == 0) {
            for (; r >= 11; r -= std::min(r, 138u)) run(18, std::min(r, 138u) - 11);
            if (r >= 3) {
                run(17, r - 3);
                r = 0;
            }
            for (; r > 0; --r) run(0, 0);
        } else {
            run(v, 0);
            --r;
            for (; r >= 3; r -= std::min(r, 6u)) run(16, std::min(r, 6u) - 3);
            for (; r > 0; --r) run(v, 0);
        }
    }
    Lengths(lengthFreq.data(), 19, kMaxLengthBits, lengthLength_.data());
    Codes(lengthLength_.data(), 19, lengthCode_.data());
    lengthCodes_ = 19;
    while (lengthCodes_ > 4 && lengthLength_[kLengthOrder[lengthCodes_ - 1]] == 0) --lengthCodes_;
    headerBits_ = 3 + 5 + 5 + 4 + 3 * lengthCodes_;
    for (unsigned k = 0; k < runs_; ++k)
        headerBits_ += lengthLength_[runSymbol_[k]] + kRunExtraBits[runSymbol_[k]];
    headerBits_ += length_[kEndOfBlock];
}

void LiteralCode::Write(BitSink& sink, const unsigned char* bytes, std::size_t n, bool last) const {
    sink.Put(last ? 1 : 0, 1);
    sink.Put(2, 2);  // dynamic Huffman codes
    sink.Put(kSymbols - 257, 5);
    sink.Put(0, 5);  // one distance code
    sink.Put(lengthCodes_ - 4, 4);
    for (unsigned k = 0; k < lengthCodes_; ++k) sink.Put(lengthLength_[kLengthOrder[k]], 3);
    for (unsigned k = 0; k < runs_; ++k) {
        const unsigned s = runSymbol_[k];
        sink.Put(lengthCode_[s], lengthLength_[s]);
        if (kRunExtraBits[s] != 0) sink.Put(runExtra_[k], kRunExtraBits[s]);
    }
    sink.PutCodes(bytes, n, code_.data(), length_.data());
    sink.Put(code_[kEndOfBlock], length_[kEndOfBlock]);
}

std::size_t StoredBytes(std::size_t n) {
    const std::size_t blocks = std::max<std::size_t>(1, (n + 65534) / 65535);
    return n + 5 * blocks;
}

void WriteStored(BitSink& sink, const unsigned char* bytes, std::size_t n, bool last) {
    do {
        const std::size_t part = std::min<std::size_t>(n, 65535);
        n -= part;
        sink.Put(last && n == 0 ? 1 : 0, 1);
        sink.Put(0, 2);  // stored
        sink.Align();
        const unsigned char head[4] = {static_cast<unsigned char>(part & 0xFF),
                                       static_cast<unsigned char>(part >> 8),
                                       static_cast<unsigned char>(~part & 0xFF),
                                       static_cast<unsigned char>((~part >> 8) & 0xFF)};
        sink.Bytes(head, sizeof head);
        sink.Bytes(bytes, part);
        bytes += part;
    } while (n > 0);
}

}  // namespace korvat::files
