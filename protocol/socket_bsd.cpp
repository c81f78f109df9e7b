// The Berkeley-sockets calls both platforms make alike: the bind sequence of
// Open, send, close, the bound port and the receive buffer size. The
// platform files add start-up, the receive and its wake-up.
#include "protocol/socket_bsd.h"

namespace korvat::net {

// The system's own parser: it also takes the short and the hex or octal forms.
std::uint32_t InetAddr(const char* text) {
    return ::inet_addr(text);
}

int ReceiveBufferBytes(SocketHandle s) {
    int bytes = 0;
    native::Len len = sizeof bytes;
    if (::getsockopt(native::Fd(s), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<char*>(&bytes), &len) !=
        0)
        return -1;
    return bytes;
}

std::uint16_t BoundPort(SocketHandle s) {
    if (s == kInvalidSocket) return 0;
    sockaddr_in sa{};
    native::Len len = sizeof sa;
    if (::getsockname(native::Fd(s), reinterpret_cast<sockaddr*>(&sa), &len) != 0) return 0;
    return ntohs(sa.sin_port);
}

UdpSocket::~UdpSocket() {
    Close();
}

bool UdpSocket::Open(std::uint16_t localPort, int rcvBufBytes, Failure* failure,
                     std::uint32_t bindAddr) {
    Close();
    woken_.store(false);
    if (!native::HoldLibrary(failure)) return false;
    fd_ = native::NewUdpSocket();
    if (fd_ == kInvalidSocket) {
        if (failure)
            *failure = {FailureKind::kSocket, native::LastError(), "cannot create the UDP socket"};
        native::ReleaseLibrary();
        return false;
    }
    auto fail = [&](const char* what, FailureKind kind = FailureKind::kSocket) {
        if (failure) *failure = {kind, native::LastError(), what};
        Close();
        return false;
    };
    // A larger queue rides out stalls of the application's callback; the
    // system may cap it (net.core.rmem_max), which is not an error.
    if (rcvBufBytes > 0)
        ::setsockopt(native::Fd(fd_), SOL_SOCKET, SO_RCVBUF,
                     reinterpret_cast<const char*>(&rcvBufBytes), sizeof rcvBufBytes);
    const sockaddr_in local = ToNative(MakeAddr(bindAddr, localPort));
    if (::bind(native::Fd(fd_), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        if (native::LastError() == native::kAddrInUse)
            return fail("local port already in use", FailureKind::kPortInUse);
        return fail("cannot bind the local port");
    }
    if (const char* what = OpenWake(); what != nullptr) return fail(what);
    native::AskReceiveStamps(fd_);
    return true;
}

void UdpSocket::SendTo(const std::uint8_t* data, std::size_t len, const SockAddrV4& dest) {
    if (fd_ == kInvalidSocket) return;
    const sockaddr_in to = ToNative(dest);
    (void)::sendto(native::Fd(fd_), reinterpret_cast<const char*>(data),
                   static_cast<native::DataLen>(len), 0, reinterpret_cast<const sockaddr*>(&to),
                   sizeof to);
}

void UdpSocket::Close() {
    native::Close(wake_[0]);
    native::Close(wake_[1]);
    if (fd_ != kInvalidSocket) {
        native::Close(fd_);
        native::ReleaseLibrary();  // the reference Open took
    }
}

bool UdpSocket::WaitReadable(int timeoutMs) {
    return net::WaitReadable(fd_, timeoutMs);
}

std::uint16_t UdpSocket::LocalPort() const {
    return BoundPort(fd_);
}

}  // namespace korvat::net
