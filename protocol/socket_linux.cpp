// Linux sockets behind the socket layer.
//
// Linux, not POSIX: Wake relies on shutdown(SHUT_RD) waking a thread blocked
// in recvfrom, which Linux does and POSIX does not promise, and Open uses
// SOCK_CLOEXEC and pipe2. Another POSIX system would need a receive that
// waits in poll() on the socket and the wake pipe together (about 1 us more
// per datagram than the blocking recvfrom, docs/performance.md), socket() and
// pipe() followed by fcntl(FD_CLOEXEC, O_NONBLOCK), and a file of its own
// chosen in CMakeLists.txt.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "protocol/socket.h"

namespace korvat::net {

namespace {
sockaddr_in ToNative(const SockAddrV4& a) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = a.port;
    sa.sin_addr.s_addr = a.addr;
    return sa;
}

void CloseFd(SocketHandle& fd) {
    if (fd != kInvalidSocket) ::close(static_cast<int>(fd));
    fd = kInvalidSocket;
}
}  // namespace

static_assert(AF_INET == kAfInet);

int Startup(void* record, Failure* failure) {
    (void)record;  // no library to start on POSIX
    const int code = InjectedStartupFailure();
    if (code != 0 && failure)
        *failure = {FailureKind::kStartup, code, "sockets library start-up failed"};
    return code;
}
void Cleanup() {}

// The system's own parser: it also takes the short and the hex or octal forms.
std::uint32_t InetAddr(const char* text) {
    return ::inet_addr(text);
}

int ReceiveBufferBytes(SocketHandle s) {
    int bytes = 0;
    socklen_t len = sizeof bytes;
    if (::getsockopt(static_cast<int>(s), SOL_SOCKET, SO_RCVBUF, &bytes, &len) != 0) return -1;
    return bytes;
}

UdpSocket::~UdpSocket() {
    Close();
}

bool UdpSocket::Open(std::uint16_t localPort, int rcvBufBytes, Failure* failure,
                     std::uint32_t bindAddr) {
    Close();
    auto fail = [&](const char* what, FailureKind kind = FailureKind::kSocket) {
        if (failure) *failure = {kind, errno, what};
        Close();
        return false;
    };
    woken_.store(false);
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail("cannot create the UDP socket");
    fd_ = fd;
    // A larger queue rides out stalls of the application's callback; the
    // system may cap it (net.core.rmem_max), which is not an error.
    if (rcvBufBytes > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvBufBytes, sizeof rcvBufBytes);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(localPort);
    local.sin_addr.s_addr = bindAddr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        if (errno == EADDRINUSE) return fail("local port already in use", FailureKind::kPortInUse);
        return fail("cannot bind the local port");
    }
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0)
        return fail("cannot create the wake-up pipe");
    wake_[0] = pipeFds[0];
    wake_[1] = pipeFds[1];
    return true;
}

long UdpSocket::Receive(std::uint8_t* buf, std::size_t cap, SockAddrV4* source) {
    for (;;) {
        if (woken_.load(std::memory_order_relaxed)) return kClosed;
        sockaddr_in from{};
        socklen_t fromLen = sizeof from;
        // One blocking call per datagram, idle or not; Wake ends the wait by
        // shutting the receive side down.
        const ssize_t n = ::recvfrom(static_cast<int>(fd_), buf, cap, MSG_TRUNC,
                                     reinterpret_cast<sockaddr*>(&from), &fromLen);
        if (woken_.load(std::memory_order_relaxed)) return kClosed;
        if (n >= 0) {
            if (static_cast<std::size_t>(n) > cap) return kFailed;  // truncated: over the limit
            if (source) {
                source->family = kAfInet;
                source->port = from.sin_port;
                source->addr = from.sin_addr.s_addr;
                std::memset(source->zero, 0, sizeof source->zero);
            }
            return static_cast<long>(n);
        }
        if (errno == EINTR) continue;
        // On a hard error, wait a little so that a broken socket cannot spin.
        pollfd wake[1] = {{static_cast<int>(wake_[0]), POLLIN, 0}};
        if (::poll(wake, 1, 10) > 0) return kClosed;
        return kFailed;
    }
}

bool UdpSocket::WaitReadable(int timeoutMs) {
    pollfd fds[1] = {{static_cast<int>(fd_), POLLIN, 0}};
    for (;;) {
        const int rc = ::poll(fds, 1, timeoutMs);
        if (rc < 0 && errno == EINTR) continue;
        return rc > 0;
    }
}

void UdpSocket::SendTo(const std::uint8_t* data, std::size_t len, const SockAddrV4& dest) {
    if (fd_ == kInvalidSocket) return;
    const sockaddr_in to = ToNative(dest);
    (void)::sendto(static_cast<int>(fd_), data, len, 0, reinterpret_cast<const sockaddr*>(&to),
                   sizeof to);
}

void UdpSocket::Wake() {
    woken_.store(true);
    // Ends a receive blocked in recvfrom (the pipe serves poll-based waits).
    if (fd_ != kInvalidSocket) ::shutdown(static_cast<int>(fd_), SHUT_RD);
    if (wake_[1] != kInvalidSocket) {
        const char b = 1;
        (void)!::write(static_cast<int>(wake_[1]), &b, 1);
    }
}

void UdpSocket::Close() {
    CloseFd(fd_);
    CloseFd(wake_[0]);
    CloseFd(wake_[1]);
}

std::uint16_t BoundPort(SocketHandle s) {
    if (s == kInvalidSocket) return 0;
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    if (::getsockname(static_cast<int>(s), reinterpret_cast<sockaddr*>(&sa), &len) != 0) return 0;
    return ntohs(sa.sin_port);
}

std::uint16_t UdpSocket::LocalPort() const {
    return BoundPort(fd_);
}

}  // namespace korvat::net
