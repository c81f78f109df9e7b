// Deflate blocks written here rather than by a compressor: literals under a
// Huffman code made for them (no matching), or bytes stored as they are.
// Each ends at a known bit, so a stream can go on after it, which a
// whole-buffer compressor's output cannot. Used for the byte planes of a
// shuffled chunk that repeat no runs worth matching (files/plane_deflate.h).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace korvat::files {

// Bits into a buffer, least significant first, as deflate packs them. A
// write past the end is dropped and remembered (Overflowed).
class BitSink {
  public:
    BitSink(unsigned char* out, std::size_t capacity) : out_(out), capacity_(capacity) {}
    // The low n bits of bits (n at most 32).
    void Put(std::uint32_t bits, unsigned n) {
        acc_ |= static_cast<std::uint64_t>(bits) << held_;
        held_ += n;
        if (held_ >= 32) Spill();
    }
    // Each byte's code: code[b], length[b] bits (at most 15).
    void PutCodes(const unsigned char* bytes, std::size_t n, const std::uint16_t* code,
                  const std::uint8_t* length);
    // Zero bits up to the next byte; every bit is in the buffer then.
    void Align() {
        held_ = (held_ + 7) & ~7u;
        while (held_ > 0) Emit();
    }
    bool Aligned() const { return held_ % 8 == 0; }
    // n bytes written at End() by someone else (after Align).
    void Advance(std::size_t n) { size_ += n; }
    std::size_t Left() const { return capacity_ - size_; }
    // Aligns, then whole bytes, unless the buffer overflowed.
    void Bytes(const unsigned char* from, std::size_t n);
    std::size_t Size() const { return size_; }  // after Align
    bool Overflowed() const { return overflow_; }
    unsigned char* End() { return out_ + size_; }

  private:
    // Four bytes at once while there is room: held_ stays below 32, so a
    // Put of up to 32 bits always fits the accumulator.
    void Spill() {
        if (capacity_ - size_ >= 4) {
            for (int k = 0; k < 4; ++k)
                out_[size_ + k] = static_cast<unsigned char>(acc_ >> (8 * k));
            size_ += 4;
            acc_ >>= 32;
            held_ -= 32;
        } else {
            while (held_ >= 8) Emit();
        }
    }
    void Emit() {
        if (size_ < capacity_)
            out_[size_++] = static_cast<unsigned char>(acc_);
        else
            overflow_ = true;
        acc_ >>= 8;
        held_ -= 8;
    }
    unsigned char* out_;
    std::size_t capacity_;
    std::size_t size_ = 0;
    std::uint64_t acc_ = 0;
    unsigned held_ = 0;
    bool overflow_ = false;
};

// A Huffman code for the 256 byte values and the end of block, made for the
// bytes it is to code, lengths at most 15 bits.
class LiteralCode {
  public:
    // Counts the bytes and builds the code.
    void Build(const unsigned char* bytes, std::size_t n);
    // Bits the block takes (header included) with this code.
    std::uint64_t BlockBits() const { return headerBits_ + dataBits_; }
    // Writes the block of the bytes Build was given; last: the stream's
    // final block.
    void Write(BitSink& sink, const unsigned char* bytes, std::size_t n, bool last) const;

  private:
    static constexpr unsigned kSymbols = 257;  // bytes and the end of block
    // The code lengths sent: the literals' and the one distance code's.
    static constexpr unsigned kRunValues = kSymbols + 1;
    std::array<std::uint8_t, kSymbols> length_{};
    std::array<std::uint16_t, kSymbols> code_{};  // bit-reversed, ready to Put
    // The code lengths' own code and the run-length symbols that send them.
    std::array<std::uint8_t, 19> lengthLength_{};
    std::array<std::uint16_t, 19> lengthCode_{};
    std::array<std::uint8_t, kRunValues> runSymbol_{};
    std::array<std::uint8_t, kRunValues> runExtra_{};
    unsigned runs_ = 0;
    unsigned lengthCodes_ = 4;  // sent of the 19, in deflate's order
    std::uint64_t headerBits_ = 0, dataBits_ = 0;
};

// Stored blocks (at most 65,535 bytes each) of n bytes; last: the final one
// ends the stream. Leaves the sink aligned.
void WriteStored(BitSink& sink, const unsigned char* bytes, std::size_t n, bool last);
// Bytes WriteStored takes for n bytes, with the header bits before the first.
std::size_t StoredBytes(std::size_t n);

}  // namespace korvat::files
