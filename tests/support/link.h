// A running driver object wired over loopback to a test peer that plays the
// board, with every callback recorded in arrival order.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "korvat/korvat.h"
#include "support/peer.h"

namespace korvat::test {

struct Event {
    enum Kind { kConnected, kIPSetted, kDIData, kAIData } kind;
    unsigned short value = 0;    // Connected, DI: the callback's value
    unsigned short channel = 0;  // AI
    const float* volts = nullptr;
    unsigned short count = 0;
    void* user = nullptr;
    // State members as the callback saw them.
    unsigned char connected = 0;
    unsigned char ipSetted = 0;
    unsigned short diWord = 0;
};

class Link {
  public:
    // The board peer binds boardIp; the driver is initialised towards it.
    explicit Link(const char* boardIp = "127.0.0.1");
    ~Link();
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    CKorvat& Driver() { return *k_; }
    Peer& Board() { return board_; }
    // The driver's bound local port.
    std::uint16_t DriverPort() const { return driverPort_; }

    // The board sends bytes to the driver.
    void Send(const std::vector<std::uint8_t>& bytes);
    void Send(const std::uint8_t* bytes, std::size_t len);
    // Sends a marker DI reply from peer and waits for its callback: once it
    // has run, everything sent before it has been handled. Returns the events
    // recorded since the previous Settle, the marker excluded. The marker
    // leaves m_wBrdDIData at kMarker.
    std::vector<Event> Settle(Peer* from = nullptr);
    // The next datagram the board receives from the driver; empty if none.
    std::vector<std::uint8_t> NextFromDriver(int timeoutMs = 2000);
    // Everything the driver has sent so far (after a Settle, complete).
    std::vector<std::vector<std::uint8_t>> DrainFromDriver();

    static constexpr unsigned short kMarker = 0xFEED;

  private:
    static void OnConnected(void* user, unsigned short value);
    static void OnIPSetted(void* user);
    static void OnDIData(void* user, unsigned short value);
    static void OnAIData(void* user, unsigned short channel, float* volts, unsigned short count);
    void Record(Event e);

    Peer board_;
    std::unique_ptr<CKorvat> k_;
    std::uint16_t driverPort_ = 0;
    std::mutex lock_;
    std::vector<Event> events_;
    unsigned markersSeen_ = 0;
};

}  // namespace korvat::test
