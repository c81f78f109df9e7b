#include "files/chunk_pool.h"

#include "files/plane_deflate.h"
#include "files/shuffle.h"

namespace korvat::files {

ChunkPool::ChunkPool(unsigned threads, int level, std::size_t chunks, std::size_t maxChunkBytes)
    : sizer_(level), queue_(chunks) {
    // Each thread's state made here, where a failure can be reported.
    for (unsigned i = 0; i < threads; ++i) {
        deflaters_.push_back(std::make_unique<Deflater>(level));
        shuffled_.emplace_back(maxChunkBytes);
        scratch_.emplace_back(Bound(maxChunkBytes));
    }
    threads_.reserve(threads);
    try {
        for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this, i] { Run(i); });
    } catch (...) {
        Stop();
        throw;
    }
}

// Planes of at most 8 bytes: the widest element a dataset has.
std::size_t ChunkPool::Bound(std::size_t n) const {
    return PlaneBound(sizer_, n, 8);
}

ChunkPool::~ChunkPool() {
    Stop();
}

void ChunkPool::Stop() {
    {
        const std::lock_guard<std::mutex> lock(m_);
        stop_ = true;
    }
    work_.notify_all();
    for (std::thread& t : threads_)
        if (t.joinable()) t.join();
}

void ChunkPool::Submit(Chunk* chunk) {
    chunk->done.store(false, std::memory_order_relaxed);
    {
        const std::lock_guard<std::mutex> lock(m_);
        queue_[(head_ + queued_) % queue_.size()] = chunk;
        ++queued_;
    }
    work_.notify_one();
}

void ChunkPool::Wait(const Chunk& chunk) {
    if (chunk.done.load(std::memory_order_acquire)) return;
    std::unique_lock<std::mutex> lock(m_);
    finished_.wait(lock, [&] { return chunk.done.load(std::memory_order_acquire); });
}

void ChunkPool::Run(unsigned i) {
    Deflater& deflater = *deflaters_[i];
    std::vector<unsigned char>& shuffled = shuffled_[i];
    std::vector<unsigned char>& scratch = scratch_[i];
    std::unique_lock<std::mutex> lock(m_);
    for (;;) {
        work_.wait(lock, [&] { return stop_ || queued_ > 0; });
        if (stop_) return;
        Chunk* c = queue_[head_];
        head_ = (head_ + 1) % queue_.size();
        --queued_;
        lock.unlock();
        const unsigned char* in = c->raw.data();
        if (c->elementSize > 1) {
            Shuffle(c->raw.data(), c->raw.size(), c->elementSize, shuffled.data());
            in = shuffled.data();
        }
        const std::size_t n = c->raw.size();
        std::size_t from = 0;
        if (c->choice != nullptr) {
            if (c->choose)
                c->choice->from.store(
                    ChooseFrom(deflater, in, n, c->elementSize, scratch.data(), scratch.size()),
                    std::memory_order_relaxed);
            from = c->choice->from.load(std::memory_order_relaxed);
        }
        c->packedBytes =
            PlaneDeflate(deflater, in, n, c->elementSize, from, c->packed.data(), c->packed.size());
        lock.lock();
        c->done.store(true, std::memory_order_release);
        finished_.notify_all();
    }
}

}  // namespace korvat::files
