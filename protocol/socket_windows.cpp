// Winsock 2 behind the socket layer: start-up, the receive and its wake-up.
// The calls both platforms share are in socket_bsd.cpp.
//
// Wake must not close the socket: a send may still be on its way through it,
// and Windows reuses handle values at once. Receive blocks in recvfrom (one
// call per datagram: under Wine every call is a round trip to its server),
// and Wake, once it has raised the flag, sends one byte to the socket's own
// address from a second socket; the receive it ends sees the flag. Should
// that byte be dropped for a full queue, the queue is not empty and the next
// receive returns at once, to see the flag all the same.
#include "protocol/socket_bsd.h"
#include "protocol/startup_seam.h"

namespace korvat::net {

namespace {
static_assert(sizeof(WSADATA) <= kStartupRecordSize, "start-up record too small");
static_assert(alignof(WSADATA) <= 8, "start-up record under-aligned");
}  // namespace

int Startup(void* record, Failure* failure) {
    const int injected = InjectedStartupFailure();
    const int code =
        injected != 0 ? injected : ::WSAStartup(native::kVersion, static_cast<WSADATA*>(record));
    if (code != 0 && failure)
        *failure = {FailureKind::kStartup, code, "sockets library start-up failed"};
    return code;
}
void Cleanup() {
    ::WSACleanup();
}

const char* UdpSocket::OpenWake() {
    sockaddr_in self{};
    int selfLen = sizeof self;
    if (::getsockname(native::Fd(fd_), reinterpret_cast<sockaddr*>(&self), &selfLen) != 0)
        return "cannot read the bound address";
    if (self.sin_addr.s_addr == htonl(INADDR_ANY)) self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    wake_[0] = native::NewUdpSocket();
    if (wake_[0] == kInvalidSocket) return "cannot create the wake-up socket";
    if (::connect(native::Fd(wake_[0]), reinterpret_cast<const sockaddr*>(&self), sizeof self) != 0)
        return "cannot aim the wake-up socket";
    return nullptr;
}

long UdpSocket::Receive(std::uint8_t* buf, std::size_t cap, SockAddrV4* source) {
    if (woken_.load(std::memory_order_relaxed)) return kClosed;
    sockaddr_in from{};
    int fromLen = sizeof from;
    const int n = ::recvfrom(native::Fd(fd_), reinterpret_cast<char*>(buf), static_cast<int>(cap),
                             0, reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (woken_.load(std::memory_order_relaxed)) return kClosed;
    if (n == SOCKET_ERROR) {
        // WSAEMSGSIZE: over cap, and dropped. WSAECONNRESET: an earlier send
        // met a closed port. Anything else is a broken socket, which must not
        // make the loop spin.
        const int error = ::WSAGetLastError();
        if (error != WSAEMSGSIZE && error != WSAECONNRESET) ::Sleep(10);
        return kFailed;
    }
    if (source) FromNative(from, source);
    return n;
}

// One datagram per fill: under Wine every call is a round trip to its server.
bool UdpSocket::Fill(ReceiveBatch& batch) {
    batch.next = 0;
    batch.count = 0;
    const long n = Receive(batch.data[0], ReceiveBatch::kCapacity, &batch.source[0]);
    if (n == kClosed) return false;
    batch.size[0] = n;
    batch.stampNs[0] = 0;
    batch.count = 1;
    return true;
}

bool WaitReadable(SocketHandle s, int timeoutMs) {
    fd_set ready;
    FD_ZERO(&ready);
    FD_SET(native::Fd(s), &ready);
    timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    return ::select(0, &ready, nullptr, nullptr, timeoutMs < 0 ? nullptr : &tv) > 0;
}

void UdpSocket::Wake() {
    woken_.store(true);
    if (wake_[0] != kInvalidSocket) {
        const char b = 1;
        (void)::send(native::Fd(wake_[0]), &b, 1, 0);
    }
}

}  // namespace korvat::net
