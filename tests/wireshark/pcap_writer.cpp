/*
 * Writes a capture file record by record through a C stream, with the header bytes laid out by
 * sim::pcap. A null file_ means closed, and Write then refuses. ok_ gathers failures across calls,
 * so Close also reports a Write that failed earlier.
 */
#include "pcap_writer.h"

#include <chrono>

#include "sim/pcap.h"

namespace korvat::test {

namespace {
// Only the port changes byte order; the address is passed on as stored.
sim::Endpoint EndpointOf(const net::SockAddrV4& a) {
    return {a.addr, net::NetToHost16(a.port)};
}
}  // namespace

PcapWriter::~PcapWriter() {
    Close();
}

bool PcapWriter::Open(const std::string& path) {
    Close();
    file_ = std::fopen(path.c_str(), "wb");
    if (file_ == nullptr) return false;
    std::uint8_t header[sim::pcap::kFileHeaderSize];
    sim::pcap::FileHeader(header);
    ok_ = std::fwrite(header, 1, sizeof header, file_) == sizeof header && std::fflush(file_) == 0;
    return ok_;
}

bool PcapWriter::Write(const net::SockAddrV4& src, const net::SockAddrV4& dst,
                       const std::uint8_t* data, std::size_t len, std::uint64_t unixMicros) {
    if (file_ == nullptr || len > sim::pcap::kMaxPayload) return false;
    std::uint8_t headers[sim::pcap::kRecordOverhead];
    // Microseconds become nanoseconds here. ipId_ goes up by one for each record and wraps to 0
    // after 65535.
    sim::pcap::RecordHeaders(headers, unixMicros * 1000, EndpointOf(src), EndpointOf(dst), data,
                             len, ipId_++);
    const bool written = std::fwrite(headers, 1, sizeof headers, file_) == sizeof headers &&
                         (len == 0 || std::fwrite(data, 1, len, file_) == len) &&
                         std::fflush(file_) == 0;
    ok_ = ok_ && written;
    return written;
}

std::uint64_t PcapWriter::NowMicros() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
}

bool PcapWriter::Close() {
    // Closing again, as the destructor does, repeats the stored result and leaves the stream
    // alone.
    if (file_ == nullptr) return ok_;
    const bool closed = std::fclose(file_) == 0;
    file_ = nullptr;
    ok_ = ok_ && closed;
    return ok_;
}

}  // namespace korvat::test
