// The driver's interface for its own layers (acquire/): a driver object run
// through its internal core, never through CKorvat's public members. Each
// accepted data frame reaches a frame tap in one call, with everything the
// frame carried; replies reach a reply tap with their value; the object can
// listen on after a stop; a board move can be rolled back. CKorvat's members
// and callbacks keep their own behaviour beside it (an object without taps
// is an application's CKorvat).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "module/slot.h"

class CKorvat;

namespace korvat::driver {

/// One accepted data frame (length and checksum right, acknowledged, its
/// codes stored and converted), as the driver hands it on.
struct TapFrame {
    std::uint16_t channel = 0;            ///< 1-32
    std::uint32_t pkgCnt = 0;             ///< the frame's packet count field
    std::uint32_t timerMark = 0;          ///< the frame's timer mark field
    const std::int16_t* codes = nullptr;  ///< the frame's 500 codes
    const float* volts = nullptr;         ///< the 500 codes in volts
    /// When the receive thread took the datagram from the socket.
    std::chrono::steady_clock::time_point received{};
    /// When the system took the datagram in: its kernel stamp where the
    /// platform gives one (Linux), otherwise received. Datagrams read in one
    /// batch share received but not this.
    std::chrono::steady_clock::time_point stamped{};
};

/// One accepted reply frame.
struct TapReply {
    enum class Kind : std::uint8_t { kConnected, kIPSetted, kDIData } kind = Kind::kConnected;
    std::uint16_t value = 0;  ///< the reply's value word
};

/// Raised on the receive thread, like CKorvat's callbacks (commands may be
/// sent from them).
using FrameTap = Slot<const TapFrame&>;
using ReplyTap = Slot<const TapReply&>;

/// Why Open failed.
struct OpenFailure {
    bool portInUse = false;
    int sysError = 0;
    std::string reason;
};

/// Where the driver listened and sent before a board move.
struct AddressMove {
    bool moved = false;  ///< false: the address was refused, nothing changed
    std::uint32_t boardAddr = 0;
    std::uint16_t family = 0, port = 0;
    std::uint32_t addr = 0;
    int addrLen = 0;
};

/// A driver object with its taps.
class Core {
  public:
    Core();
    ~Core();  ///< closes the endpoint
    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;

    /// Set before Open; an empty slot raises nothing.
    void SetTaps(FrameTap frames, ReplyTap replies);
    /// The frame tap as set, for benches that feed it directly.
    FrameTap Frames() const;

    /// Opens the endpoint (UDP port localPort, 0: any) towards ip:boardPort.
    bool Open(std::uint16_t localPort, std::uint16_t boardPort, const std::string& ip,
              OpenFailure* why);
    void Close();

    /// The board commands, as CKorvat's members of the same meaning send them.
    void Connect();
    void SetRange(unsigned code);
    void SetRate(unsigned code);
    void Start();
    void Stop();
    void SetDigitalOutput(std::uint8_t value);
    void SetServerAddress(const std::string& ip, std::uint16_t port);
    /// Sends the move and follows the board to ip:port at once; RollBack
    /// with the result listens and sends where the driver did before.
    AddressMove MoveBoard(const std::string& ip, std::uint16_t port);
    void RollBack(const AddressMove& before);

    /// While on, data frames are handled after a stop as while sampling.
    void ListenAfterStop(bool on);
    /// Data frames the object counted per channel since the last Start, summed.
    std::uint64_t FramesCounted() const;

  private:
    std::unique_ptr<CKorvat> k_;
};

}  // namespace korvat::driver
