// A pcap file of datagrams a test chooses, in the simulated board's capture
// format: each record one UDP datagram with its real addresses and ports and
// the time the test gives it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "protocol/socket.h"

namespace korvat::test {

class PcapWriter {
  public:
    PcapWriter() = default;
    ~PcapWriter();  // closes
    PcapWriter(const PcapWriter&) = delete;
    PcapWriter& operator=(const PcapWriter&) = delete;

    // Creates (or empties) the file and writes its header. False if it
    // cannot be written.
    bool Open(const std::string& path);
    // Appends one datagram from src to dst, sent at unixMicros (microseconds
    // since 1970). Each record is flushed whole, so the file is readable up
    // to the last record at any time. False if not written (closed, write
    // error, or a datagram too long for UDP).
    bool Write(const net::SockAddrV4& src, const net::SockAddrV4& dst, const std::uint8_t* data,
               std::size_t len, std::uint64_t unixMicros);
    // The current time as Write wants it.
    static std::uint64_t NowMicros();
    // False if anything went wrong since Open.
    bool Close();

  private:
    std::FILE* file_ = nullptr;
    bool ok_ = false;
    std::uint16_t ipId_ = 0;
};

}  // namespace korvat::test
