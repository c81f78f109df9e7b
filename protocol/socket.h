// Datagram socket services: the few socket calls the driver makes, behind one
// small class so that the driver itself has no platform code. socket.cpp holds
// what needs no system call, socket_bsd.cpp the Berkeley-sockets calls both
// platforms make alike, and one source file per platform the rest
// (socket_linux.cpp, socket_windows.cpp).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "protocol/board.h"

namespace korvat::net {

// Same layout as the platform's IPv4 socket address (16 bytes); port and
// address in network byte order.
struct SockAddrV4 {
    std::uint16_t family = 0;
    std::uint16_t port = 0;
    std::uint32_t addr = 0;
    std::uint8_t zero[8] = {};
};
static_assert(sizeof(SockAddrV4) == 16);

inline constexpr std::uint16_t kAfInet = 2;  // AF_INET on every supported platform
using SocketHandle = std::intptr_t;
inline constexpr SocketHandle kInvalidSocket = -1;
inline constexpr std::size_t kStartupRecordSize = 512;  // room for the platform's record

// What went wrong, for callers that act on it; the text is for people.
enum class FailureKind : std::uint8_t {
    kNone,
    kStartup,    // the sockets library would not start
    kPortInUse,  // the local port is bound already
    kSocket,     // any other socket call failed
};

// Why an endpoint could not be opened.
struct Failure {
    FailureKind kind = FailureKind::kNone;
    int sysError = 0;                 // the system's error code, 0 if none
    const char* what = "no failure";  // short fixed text
};

// Sockets library start-up and clean-up, paired one to one.
// Startup returns 0 on success. On failure, *failure says why.
int Startup(void* record, Failure* failure);
void Cleanup();

// Dotted-decimal text to address as inet_addr does: all-ones for text it
// cannot parse. Network byte order.
std::uint32_t InetAddr(const char* text);
// Strict dotted-decimal IPv4 (four numbers 0-255, as inet_pton accepts).
bool ParseIpv4(const char* text, std::uint32_t* addrNetOrder);
std::uint16_t HostToNet16(std::uint16_t v);
std::uint16_t NetToHost16(std::uint16_t v);
std::uint32_t HostToNet32(std::uint32_t v);
std::uint32_t NetToHost32(std::uint32_t v);

// The local port a socket is bound to (host order), 0 if none.
std::uint16_t BoundPort(SocketHandle s);

// Waits up to timeoutMs (-1: for ever) for a datagram to be ready on a
// socket; false on time-out.
bool WaitReadable(SocketHandle s, int timeoutMs);

// The receive buffer size the system reports for a socket, -1 if unknown.
int ReceiveBufferBytes(SocketHandle s);

SockAddrV4 MakeAddr(std::uint32_t addrNetOrder, std::uint16_t portHostOrder);
// Dotted-decimal text of an address, for messages ("a.b.c.d:port").
void FormatAddr(const SockAddrV4& a, char* out, std::size_t size);

// Datagrams taken from a socket together and handed out one at a time, in
// arrival order, by UdpSocket::ReceiveNext. Linux fills it with one call for
// all that is waiting (up to kSlots); other platforms take one datagram per
// fill. Made once, before the receive loop starts: the loop allocates nothing.
struct ReceiveBatch {
    static constexpr std::size_t kSlots = board::kChannels;  // a round of the board
    static constexpr std::size_t kCapacity = board::kRcvBufSize;
    std::uint8_t data[kSlots][kCapacity] = {};
    long size[kSlots] = {};  // bytes, or UdpSocket::kFailed for a failed receive
    SockAddrV4 source[kSlots];
    /// When the system took each datagram in, on the steady clock (ns since
    /// its epoch); 0 where the platform gives no such stamp.
    std::int64_t stampNs[kSlots] = {};
    std::size_t count = 0;  // slots filled by the last fill
    std::size_t next = 0;   // the next slot to hand out
};

// A bound IPv4 UDP socket with a receive that can be woken for good.
class UdpSocket {
  public:
    enum : long { kFailed = -1, kClosed = -2 };

    UdpSocket() = default;
    ~UdpSocket();
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;

    // Creates the socket, asks for rcvBufBytes of receive buffer (0: the
    // system's default) and binds it to bindAddr (network order; 0 is any
    // local address) at localPort (0: any free port). A socket already open
    // is closed first. On failure nothing stays open.
    bool Open(std::uint16_t localPort, int rcvBufBytes, Failure* failure,
              std::uint32_t bindAddr = 0);
    // Waits up to timeoutMs for a datagram to be ready; false on time-out.
    bool WaitReadable(int timeoutMs);
    // Blocks for one datagram. Returns its size; kFailed for a failed receive
    // (a datagram longer than cap is one, and is dropped); kClosed once Wake
    // has been called.
    long Receive(std::uint8_t* buf, std::size_t cap, SockAddrV4* source);
    // The next datagram in arrival order: the batch's next one, or the first
    // of a new fill once it is empty (blocking). Returns its size with *data
    // pointing into the batch; kFailed for a failed receive (a datagram over
    // ReceiveBatch::kCapacity is one, and is dropped); kClosed once Wake has
    // been called, whatever the batch still holds. *stampNs (if given) is
    // its ReceiveBatch::stampNs.
    long ReceiveNext(ReceiveBatch& batch, const std::uint8_t** data, SockAddrV4* source,
                     std::int64_t* stampNs = nullptr);
    // Sends one datagram; the result is ignored by design.
    void SendTo(const std::uint8_t* data, std::size_t len, const SockAddrV4& dest);
    // Makes a blocked Receive, and every later one, return kClosed.
    void Wake();
    void Close();
    SocketHandle Handle() const { return fd_; }
    // The local port actually bound (host order), 0 if not open.
    std::uint16_t LocalPort() const;

  private:
    // The platform's wake-up for Wake, made at the end of Open; the text of
    // what failed, or null.
    const char* OpenWake();
    // Refills an empty batch with at least one slot (blocking); false once
    // Wake has been called.
    bool Fill(ReceiveBatch& batch);
    SocketHandle fd_ = kInvalidSocket;
    SocketHandle wake_[2] = {kInvalidSocket, kInvalidSocket};
    std::atomic<bool> woken_{false};
};

}  // namespace korvat::net
