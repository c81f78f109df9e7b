// Compression of whole chunks on a small pool of threads: each shuffles a
// chunk in H5Z's byte order and deflates it into a zlib stream, as HDF5's
// shuffle and deflate filters would (the low byte planes without matching:
// files/plane_deflate.h), so the writer only stores the result.
// Buffers and queue are sized up front: handing over a chunk allocates
// nothing.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "files/deflate.h"

namespace korvat::files {

// How many low byte planes a dataset's chunks keep from the deflater's
// matching (files/plane_deflate.h), chosen on a chunk now and then.
struct PlaneChoice {
    std::atomic<std::size_t> from{0};
};

// One chunk's buffers, reused chunk after chunk.
struct Chunk {
    std::vector<unsigned char> raw;     // the chunk as HDF5 holds it in memory
    std::vector<unsigned char> packed;  // its shuffled and deflated form
    std::size_t elementSize = 1;
    std::size_t packedBytes = 0;
    std::atomic<bool> done{false};  // packed holds the stream
    PlaneChoice* choice = nullptr;  // its dataset's; null: the deflater alone
    bool choose = false;            // choose again on this chunk
};

class ChunkPool {
  public:
    // threads (at least 1) at deflate level (1 to 12), for at
    // most `chunks` chunks handed over at once of at most maxChunkBytes.
    ChunkPool(unsigned threads, int level, std::size_t chunks, std::size_t maxChunkBytes);
    ~ChunkPool();
    ChunkPool(const ChunkPool&) = delete;
    ChunkPool& operator=(const ChunkPool&) = delete;

    // Bytes `packed` needs for a chunk of n raw bytes.
    std::size_t Bound(std::size_t n) const;
    // Queues chunk (raw filled, packed sized by Bound); done turns true
    // when it is compressed.
    void Submit(Chunk* chunk);
    // Waits until chunk is compressed.
    void Wait(const Chunk& chunk);

  private:
    void Run(unsigned i);
    void Stop();

    Deflater sizer_;
    std::vector<std::unique_ptr<Deflater>> deflaters_;  // one per thread
    std::vector<std::vector<unsigned char>> shuffled_;  // one per thread
    std::vector<std::vector<unsigned char>> scratch_;   // one per thread, for choosing
    std::mutex m_;
    std::condition_variable work_, finished_;
    std::vector<Chunk*> queue_;  // a ring of fixed capacity
    std::size_t head_ = 0, queued_ = 0;
    bool stop_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace korvat::files
