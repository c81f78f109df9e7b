// A pcap file of the simulated board's traffic. The board's thread only
// copies each datagram into a buffer; a thread of the capture's own writes
// whole records from it, so the board never waits on the disk. Datagrams
// that find the buffer full are left out and counted. The file holds whole
// records only, readable at any time while it is written.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "sim/tap.h"

namespace korvat::sim {

class Capture : public Tap {
  public:
    // bufferBytes: room for what the disk has not taken yet, twice over.
    explicit Capture(std::size_t bufferBytes = std::size_t{4} << 20);
    ~Capture() override;  // closes
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    // Creates or replaces the file and writes its header. False, with the
    // reason in *error, if it cannot (or is open already).
    bool Open(const std::string& path, std::string* error = nullptr);
    void Datagram(const Endpoint& from, const Endpoint& to, const std::uint8_t* data,
                  std::size_t len) override;
    // Writes what is buffered and closes. False, with the reason, if a write
    // failed; the file then ends with the last whole record written.
    bool Close(std::string* error = nullptr);

    std::uint64_t Written() const { return written_.load(); }  // records in the file
    std::uint64_t Missed() const { return missed_.load(); }    // datagrams left out

  private:
    void Run();

    const std::size_t capacity_;
    std::unique_ptr<std::uint8_t[]> fill_;   // the board's thread adds here
    std::unique_ptr<std::uint8_t[]> drain_;  // the writer's
    std::size_t filled_ = 0;
    std::uint64_t records_ = 0;  // in fill_
    bool open_ = false;
    bool closing_ = false;
    std::mutex lock_;
    std::condition_variable wake_;
    std::thread writer_;

    // The writer's, read once it has ended.
    std::FILE* file_ = nullptr;
    std::string path_;
    std::uint64_t goodBytes_ = 0;  // up to the end of the last whole record written
    std::string failure_;

    std::atomic<std::uint64_t> written_{0};
    std::atomic<std::uint64_t> missed_{0};
    std::atomic<std::uint16_t> ipId_{0};
};

}  // namespace korvat::sim
