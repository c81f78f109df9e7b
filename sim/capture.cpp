/*
 * Passes datagrams to a pcap file through two buffers of equal size: Datagram appends finished
 * records to one under the lock, while Run swaps the two and writes the full one with the lock
 * released. Close raises a flag and joins the writer before it touches the file, so the file and
 * failure state need no lock. A datagram ends up counted as written or missed, and Open starts
 * both counts afresh.
 */
#include "sim/capture.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "sim/pcap.h"

namespace korvat::sim {

namespace {
// How long written records may wait in memory.
constexpr auto kWritePeriod = std::chrono::milliseconds(50);

std::uint64_t NowNs() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
}
}  // namespace

Capture::Capture(std::size_t bufferBytes)
    : capacity_(bufferBytes),
      fill_(new std::uint8_t[bufferBytes]),
      drain_(new std::uint8_t[bufferBytes]) {}

Capture::~Capture() {
    Close();
}

bool Capture::Open(const std::string& path, std::string* error) {
    auto fail = [&](std::string why) {
        if (error) *error = std::move(why);
        return false;
    };
    if (open_ || writer_.joinable()) return fail("the capture is open already");
    file_ = std::fopen(path.c_str(), "wb");
    if (!file_) return fail("cannot write " + path + ": " + std::generic_category().message(errno));
    // Unbuffered: each batch of whole records goes to the file in one write.
    std::setvbuf(file_, nullptr, _IONBF, 0);
    std::uint8_t header[pcap::kFileHeaderSize];
    pcap::FileHeader(header);
    if (std::fwrite(header, 1, sizeof header, file_) != sizeof header) {
        const std::string why = std::generic_category().message(errno);
        std::fclose(file_);
        file_ = nullptr;
        std::error_code ignored;
        // Only a regular file is removed, so a device given as the path survives the failure.
        if (std::filesystem::is_regular_file(path, ignored)) std::filesystem::remove(path, ignored);
        return fail("cannot write " + path + ": " + why);
    }
    path_ = path;
    goodBytes_ = sizeof header;
    failure_.clear();
    written_ = 0;
    missed_ = 0;
    filled_ = 0;
    records_ = 0;
    closing_ = false;
    open_ = true;
    writer_ = std::thread([this] { Run(); });
    return true;
}

void Capture::Datagram(const Endpoint& from, const Endpoint& to, const std::uint8_t* data,
                       std::size_t len) {
    if (len > pcap::kMaxPayload) {
        missed_.fetch_add(1);
        return;
    }
    // The checksums are made before the lock is taken.
    std::uint8_t headers[pcap::kRecordOverhead];
    pcap::RecordHeaders(headers, NowNs(), from, to, data, len, ipId_.fetch_add(1));
    const std::size_t size = pcap::kRecordOverhead + len;
    std::lock_guard<std::mutex> g(lock_);
    // The subtraction cannot wrap, since filled_ never exceeds capacity_. With 100 bytes left, a
    // 101-byte record is dropped whole, not split.
    if (!open_ || closing_ || capacity_ - filled_ < size) {
        missed_.fetch_add(1);
        return;
    }
    std::uint8_t* at = fill_.get() + filled_;
    std::memcpy(at, headers, sizeof headers);
    std::memcpy(at + sizeof headers, data, len);
    // Only the record that crosses the half mark wakes the writer: with 4 MiB, the one that takes
    // filled_ from below 2 MiB to 2 MiB or more. Later ones need not, as Run's wait tests the
    // level itself.
    const bool wasBelowHalf = filled_ < capacity_ / 2;
    filled_ += size;
    ++records_;
    if (wasBelowHalf && filled_ >= capacity_ / 2) wake_.notify_one();
}

void Capture::Run() {
    std::unique_lock<std::mutex> g(lock_);
    for (;;) {
        wake_.wait_for(g, kWritePeriod, [this] { return closing_ || filled_ >= capacity_ / 2; });
        // Read under the same lock as the swap: once closing_ is set Datagram adds nothing, so
        // this batch holds all that is left and Run may return after it.
        const bool last = closing_;
        std::swap(fill_, drain_);
        const std::size_t bytes = filled_;
        const std::uint64_t records = records_;
        filled_ = 0;
        records_ = 0;
        g.unlock();
        if (bytes > 0) {
            if (failure_.empty() && std::fwrite(drain_.get(), 1, bytes, file_) == bytes) {
                goodBytes_ += bytes;
                written_.fetch_add(records);
            } else {
                // The first failure ends all writing, since records placed after a torn one would
                // be unreadable. The whole batch counts as missed even if part of it reached the
                // file, because Close cuts a regular file back to goodBytes_.
                if (failure_.empty()) failure_ = std::generic_category().message(errno);
                missed_.fetch_add(records);
            }
        }
        if (last) return;
        g.lock();
    }
}

bool Capture::Close(std::string* error) {
    {
        std::lock_guard<std::mutex> g(lock_);
        // Closing a capture that is not open succeeds, so the destructor may follow an explicit
        // Close.
        if (!open_) return true;
        closing_ = true;
    }
    wake_.notify_one();
    writer_.join();
    const bool closed = std::fclose(file_) == 0;
    file_ = nullptr;
    const bool ok = failure_.empty() && closed;
    if (!failure_.empty()) {
        // A failed write may have left part of a record behind it.
        std::error_code ignored;
        if (std::filesystem::is_regular_file(path_, ignored))
            std::filesystem::resize_file(path_, goodBytes_, ignored);
    }
    {
        std::lock_guard<std::mutex> g(lock_);
        open_ = false;
    }
    if (!ok && error)
        *error = "cannot write " + path_ + ": " + (failure_.empty() ? "close failed" : failure_);
    return ok;
}

}  // namespace korvat::sim
