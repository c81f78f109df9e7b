// Winsock 2 behind the socket layer.
//
// Wake must not close the socket: a send may still be on its way through it,
// and Windows reuses handle values at once. Receive blocks in recvfrom (one
// call per datagram: under Wine every call is a round trip to its server),
// and Wake, once it has raised the flag, sends one byte to the socket's own
// address from a second socket; the receive it ends sees the flag. Should
// that byte be dropped for a full queue, the queue is not empty and the next
// receive returns at once, to see the flag all the same.
//
// Every open socket holds one reference on the sockets library of its own (for
// as long as fd_ is valid), so that code which opens sockets without the
// driver (test peers, the simulator) works; the driver's Startup/Cleanup pair
// stands on top of it.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstring>

#include "protocol/socket.h"

namespace korvat::net {

namespace {
static_assert(sizeof(WSADATA) <= kStartupRecordSize, "start-up record too small");
static_assert(alignof(WSADATA) <= 8, "start-up record under-aligned");
static_assert(sizeof(SOCKET) == sizeof(SocketHandle));
static_assert(AF_INET == kAfInet);

constexpr WORD kVersion = MAKEWORD(2, 2);

sockaddr_in ToNative(const SockAddrV4& a) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = a.port;
    sa.sin_addr.s_addr = a.addr;
    return sa;
}

SOCKET Native(SocketHandle h) {
    return static_cast<SOCKET>(h);
}

void CloseSocket(SocketHandle& s) {
    if (s != kInvalidSocket) ::closesocket(Native(s));
    s = kInvalidSocket;
}

}  // namespace

int Startup(void* record, Failure* failure) {
    const int injected = InjectedStartupFailure();
    const int code =
        injected != 0 ? injected : ::WSAStartup(kVersion, static_cast<WSADATA*>(record));
    if (code != 0 && failure)
        *failure = {FailureKind::kStartup, code, "sockets library start-up failed"};
    return code;
}
void Cleanup() {
    ::WSACleanup();
}

// The system's own parser: it also takes the short and the hex or octal forms.
std::uint32_t InetAddr(const char* text) {
    return ::inet_addr(text);
}

int ReceiveBufferBytes(SocketHandle s) {
    int bytes = 0;
    int len = sizeof bytes;
    if (::getsockopt(Native(s), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<char*>(&bytes), &len) != 0)
        return -1;
    return bytes;
}

UdpSocket::~UdpSocket() {
    Close();
}

bool UdpSocket::Open(std::uint16_t localPort, int rcvBufBytes, Failure* failure,
                     std::uint32_t bindAddr) {
    Close();
    woken_.store(false);
    WSADATA data;
    if (const int rc = ::WSAStartup(kVersion, &data); rc != 0) {
        if (failure) *failure = {FailureKind::kStartup, rc, "sockets library start-up failed"};
        return false;
    }
    const SOCKET s = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (s == INVALID_SOCKET) {
        if (failure)
            *failure = {FailureKind::kSocket, ::WSAGetLastError(), "cannot create the UDP socket"};
        ::WSACleanup();
        return false;
    }
    fd_ = static_cast<SocketHandle>(s);
    auto fail = [&](const char* what, FailureKind kind = FailureKind::kSocket) {
        if (failure) *failure = {kind, ::WSAGetLastError(), what};
        Close();
        return false;
    };
    // A larger queue rides out stalls of the application's callback.
    if (rcvBufBytes > 0)
        ::setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&rcvBufBytes),
                     sizeof rcvBufBytes);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(localPort);
    local.sin_addr.s_addr = bindAddr;
    if (::bind(s, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        if (::WSAGetLastError() == WSAEADDRINUSE)
            return fail("local port already in use", FailureKind::kPortInUse);
        return fail("cannot bind the local port");
    }

    sockaddr_in self{};
    int selfLen = sizeof self;
    if (::getsockname(s, reinterpret_cast<sockaddr*>(&self), &selfLen) != 0)
        return fail("cannot read the bound address");
    if (self.sin_addr.s_addr == htonl(INADDR_ANY)) self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const SOCKET w = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (w == INVALID_SOCKET) return fail("cannot create the wake-up socket");
    wake_[0] = static_cast<SocketHandle>(w);
    if (::connect(w, reinterpret_cast<const sockaddr*>(&self), sizeof self) != 0)
        return fail("cannot aim the wake-up socket");
    return true;
}

long UdpSocket::Receive(std::uint8_t* buf, std::size_t cap, SockAddrV4* source) {
    if (woken_.load(std::memory_order_relaxed)) return kClosed;
    sockaddr_in from{};
    int fromLen = sizeof from;
    const int n = ::recvfrom(Native(fd_), reinterpret_cast<char*>(buf), static_cast<int>(cap), 0,
                             reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (woken_.load(std::memory_order_relaxed)) return kClosed;
    if (n == SOCKET_ERROR) {
        // WSAEMSGSIZE: over cap, and dropped. WSAECONNRESET: an earlier send
        // met a closed port. Anything else is a broken socket, which must not
        // make the loop spin.
        const int error = ::WSAGetLastError();
        if (error != WSAEMSGSIZE && error != WSAECONNRESET) ::Sleep(10);
        return kFailed;
    }
    if (source) {
        source->family = kAfInet;
        source->port = from.sin_port;
        source->addr = from.sin_addr.s_addr;
        std::memset(source->zero, 0, sizeof source->zero);
    }
    return n;
}

bool UdpSocket::WaitReadable(int timeoutMs) {
    fd_set ready;
    FD_ZERO(&ready);
    FD_SET(Native(fd_), &ready);
    timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    return ::select(0, &ready, nullptr, nullptr, timeoutMs < 0 ? nullptr : &tv) > 0;
}

void UdpSocket::SendTo(const std::uint8_t* data, std::size_t len, const SockAddrV4& dest) {
    if (fd_ == kInvalidSocket) return;
    const sockaddr_in to = ToNative(dest);
    (void)::sendto(Native(fd_), reinterpret_cast<const char*>(data), static_cast<int>(len), 0,
                   reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

void UdpSocket::Wake() {
    woken_.store(true);
    if (wake_[0] != kInvalidSocket) {
        const char b = 1;
        (void)::send(Native(wake_[0]), &b, 1, 0);
    }
}

void UdpSocket::Close() {
    CloseSocket(wake_[0]);
    if (fd_ != kInvalidSocket) {
        CloseSocket(fd_);
        ::WSACleanup();  // the reference Open took
    }
}

std::uint16_t BoundPort(SocketHandle s) {
    if (s == kInvalidSocket) return 0;
    sockaddr_in sa{};
    int len = sizeof sa;
    if (::getsockname(Native(s), reinterpret_cast<sockaddr*>(&sa), &len) != 0) return 0;
    return ntohs(sa.sin_port);
}

std::uint16_t UdpSocket::LocalPort() const {
    return BoundPort(fd_);
}

}  // namespace korvat::net
