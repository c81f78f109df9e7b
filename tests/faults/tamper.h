// A loopback relay that stands where the board is, between the driver and a
// simulated board, and adds the faults the board itself does not make:
// random rewrites of data frames (longer than any burst the checksum is sure
// to catch), and genuine frames replayed from a stranger's address. What the
// board sends from elsewhere (its own stray datagrams) reaches the driver from
// the stranger's address too.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "protocol/socket.h"

namespace korvat::test {

struct TamperConfig {
    double rewrite = 0;  // fraction of data frames with a random run of 3-64 bytes rewritten
    double replay = 0;   // fraction of data frames sent once more, unchanged, by the stranger
    std::uint64_t seed = 1;
};

// One rewritten data frame: what the board sent and what the driver got.
struct Rewritten {
    std::vector<std::uint8_t> original;
    std::vector<std::uint8_t> sent;
};

class Tamper {
  public:
    // The driver talks to ip:Port(); the board is at boardIp:boardPort. The
    // two may share an address: the driver tells the board by address only.
    Tamper(const std::string& boardIp, std::uint16_t boardPort, const TamperConfig& cfg,
           const char* ip = "127.0.0.1", const char* strangerIp = "127.0.0.4");
    ~Tamper();
    Tamper(const Tamper&) = delete;
    Tamper& operator=(const Tamper&) = delete;

    const std::string& Ip() const { return ip_; }
    std::uint16_t Port() const { return front_.LocalPort(); }
    // Datagrams taken from the board's side so far, its strays included.
    std::uint64_t FromBoardCount() const;
    std::vector<Rewritten> Rewrites() const;
    std::uint64_t Replayed() const;
    std::uint64_t Strays() const;  // the board's stray datagrams passed on

  private:
    void FromDriver();
    void FromBoard();

    TamperConfig cfg_;
    std::string ip_;
    net::SockAddrV4 board_;
    net::UdpSocket front_;     // faces the driver, at the board's address as the driver knows it
    net::UdpSocket back_;      // faces the board
    net::UdpSocket stranger_;  // another 127.x address
    mutable std::mutex lock_;
    bool driverKnown_ = false;
    net::SockAddrV4 driver_;
    std::vector<Rewritten> rewrites_;
    std::uint64_t replayed_ = 0;
    std::uint64_t strays_ = 0;
    std::uint64_t fromBoard_ = 0;
    std::thread up_, down_;
};

}  // namespace korvat::test
