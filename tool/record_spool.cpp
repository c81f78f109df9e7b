#include "tool/record_spool.h"

#include <algorithm>
#include <limits>

#include "tool/writer_gate.h"

namespace korvat::tool {

RecordSpool::RecordSpool(std::size_t rounds, std::size_t columns, Write write, WriterGate* gate)
    : write_(std::move(write)),
      gate_(gate),
      columns_(columns),
      slots_(std::max<std::size_t>(rounds, 1)),
      nan_(columns * acquire::kSamplesPerBlock, std::numeric_limits<float>::quiet_NaN()),
      zeros_(columns, 0) {
    for (Slot& s : slots_) {
        s.values.resize(columns * acquire::kSamplesPerBlock);
        s.times.resize(columns);
    }
    thread_ = std::thread([this] { Run(); });
}

RecordSpool::~RecordSpool() {
    {
        const std::lock_guard<std::mutex> lock(m_);
        stop_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

bool RecordSpool::Room() {
    const std::lock_guard<std::mutex> lock(m_);
    if (failed_) std::rethrow_exception(failed_);
    return count_ < slots_.size();
}

void RecordSpool::Put(const acquire::Rows& rows) {
    std::size_t tail = 0;
    {
        const std::lock_guard<std::mutex> lock(m_);
        tail = (head_ + count_) % slots_.size();
    }
    // The writer touches no slot past the ones counted.
    Slot& s = slots_[tail];
    std::copy_n(rows.values, columns_ * acquire::kSamplesPerBlock, s.values.begin());
    if (rows.receiveTimeNs != nullptr)
        std::copy_n(rows.receiveTimeNs, columns_, s.times.begin());
    else
        std::fill(s.times.begin(), s.times.end(), 0);
    s.rows = rows;
    s.rows.values = s.values.data();
    s.rows.receiveTimeNs = s.times.data();
    s.firstDropped = pendingFirst_;
    s.droppedBefore = pendingCount_;
    pendingCount_ = 0;
    {
        const std::lock_guard<std::mutex> lock(m_);
        ++count_;
    }
    changed_.notify_all();
}

void RecordSpool::Drop(std::uint64_t round) {
    if (pendingCount_ == 0) pendingFirst_ = round;
    ++pendingCount_;
    dropped_.fetch_add(1, std::memory_order_relaxed);
}

void RecordSpool::NoteEpochs(const std::vector<acquire::Epoch>& epochs) {
    const std::lock_guard<std::mutex> lock(m_);
    epochs_ = epochs;
}

std::vector<acquire::Epoch> RecordSpool::Epochs() {
    const std::lock_guard<std::mutex> lock(m_);
    return epochs_;
}

void RecordSpool::Finish() {
    std::unique_lock<std::mutex> lock(m_);
    finishing_ = true;
    trailingFirst_ = pendingFirst_;
    trailingCount_ = pendingCount_;
    pendingCount_ = 0;
    changed_.notify_all();
    changed_.wait(lock, [&] { return finished_; });
    if (failed_) std::rethrow_exception(failed_);
}

void RecordSpool::WriteLost(std::uint64_t first, std::uint64_t n) {
    acquire::Rows r;
    r.columns = columns_;
    r.values = nan_.data();
    r.receiveTimeNs = zeros_.data();
    r.missingBlocks = columns_;
    r.missingMask = columns_ >= 32 ? ~0u : (1u << columns_) - 1;
    for (std::uint64_t k = 0; k < n; ++k) {
        r.round = first + k;
        write_(r);
    }
}

void RecordSpool::Run() {
    std::unique_lock<std::mutex> lock(m_);
    for (;;) {
        changed_.wait(lock, [&] { return stop_ || count_ > 0 || finishing_; });
        if (stop_) return;
        try {
            if (count_ == 0) {
                const std::uint64_t first = trailingFirst_, n = trailingCount_;
                lock.unlock();
                WriteLost(first, n);
                lock.lock();
                finished_ = true;
                changed_.notify_all();
                return;
            }
            const Slot& s = slots_[head_];
            lock.unlock();
            if (gate_ != nullptr) {
                gate_->BeforeFirstStreamRows([this] { return Dropped(); });
                gate_ = nullptr;
            }
            WriteLost(s.firstDropped, s.droppedBefore);
            write_(s.rows);
            lock.lock();
        } catch (...) {
            if (!lock.owns_lock()) lock.lock();
            failed_ = std::current_exception();
            finished_ = true;
            changed_.notify_all();
            return;
        }
        head_ = (head_ + 1) % slots_.size();
        --count_;
        changed_.notify_all();
    }
}

}  // namespace korvat::tool
