// Rounds from a stream on their way to the file: korvat record's bounded
// spool between the reader, which keeps pace with the stream, and a writer
// thread. A round that finds the spool full is dropped, counted, and
// written as lost in its place, so the file keeps every round.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "acquire/assembler.h"
#include "acquire/placement.h"

namespace korvat::tool {

class WriterGate;

class RecordSpool {
  public:
    using Write = std::function<void(const acquire::Rows&)>;
    // Room for `rounds` rounds of `columns` columns, made here; write runs
    // on the spool's thread, round after round in order. gate: null, or a
    // test's hold before the first rows.
    RecordSpool(std::size_t rounds, std::size_t columns, Write write, WriterGate* gate);
    ~RecordSpool();
    RecordSpool(const RecordSpool&) = delete;
    RecordSpool& operator=(const RecordSpool&) = delete;

    // Whether the next round fits; rethrows what the writer failed with.
    bool Room();
    // Copies the round in (after Room() said it fits).
    void Put(const acquire::Rows& rows);
    // The round that did not fit, to be written as lost.
    void Drop(std::uint64_t round);
    std::uint64_t Dropped() const { return dropped_.load(std::memory_order_relaxed); }

    // The epochs so far, for a segment that closes on the writer's side.
    void NoteEpochs(const std::vector<acquire::Epoch>& epochs);
    std::vector<acquire::Epoch> Epochs();

    // Waits until everything is written; rethrows what the writer failed with.
    void Finish();

  private:
    struct Slot {
        std::vector<float> values;
        std::vector<std::int64_t> times;
        acquire::Rows rows;
        std::uint64_t firstDropped = 0, droppedBefore = 0;  // lost rounds before it
    };
    void Run();
    void WriteLost(std::uint64_t first, std::uint64_t n);

    Write write_;
    WriterGate* gate_;
    std::size_t columns_;
    std::vector<Slot> slots_;
    // The lost round's rows: NaN, no receive times, no count.
    std::vector<float> nan_;
    std::vector<std::int64_t> zeros_;
    // Dropped since the last round put (the reader's alone).
    std::uint64_t pendingFirst_ = 0, pendingCount_ = 0;
    std::atomic<std::uint64_t> dropped_{0};

    std::mutex m_;
    std::condition_variable changed_;
    std::size_t head_ = 0, count_ = 0;
    bool finishing_ = false, finished_ = false, stop_ = false;
    std::uint64_t trailingFirst_ = 0, trailingCount_ = 0;
    std::exception_ptr failed_;
    std::vector<acquire::Epoch> epochs_;
    std::thread thread_;
};

}  // namespace korvat::tool
