// Linux sockets behind the socket layer: start-up, the receive and its
// wake-up. The calls both platforms share are in socket_bsd.cpp.
//
// Linux, not POSIX: Wake relies on shutdown(SHUT_RD) waking a thread blocked
// in recvfrom or recvmmsg, which Linux does and POSIX does not promise; Open
// uses SOCK_CLOEXEC (socket_native_linux.h) and pipe2; and a batch is filled
// by recvmmsg with MSG_WAITFORONE. Another POSIX system would need a file of
// its own, chosen in CMakeLists.txt, with a receive that waits in poll() on
// the socket and the wake pipe together (about 1 us more per datagram than
// the blocking recvfrom, docs/performance.md), one recvfrom per fill where
// it has no recvmmsg, and socket() and pipe() followed by
// fcntl(FD_CLOEXEC, O_NONBLOCK) in its native header.
#include <fcntl.h>
#include <poll.h>
#include <time.h>

#include "protocol/socket_bsd.h"
#include "protocol/startup_seam.h"

namespace korvat::net {

int Startup(void* record, Failure* failure) {
    (void)record;  // no library to start on Linux
    const int code = InjectedStartupFailure();
    if (code != 0 && failure)
        *failure = {FailureKind::kStartup, code, "sockets library start-up failed"};
    return code;
}
void Cleanup() {}

const char* UdpSocket::OpenWake() {
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) return "cannot create the wake-up pipe";
    wake_[0] = pipeFds[0];
    wake_[1] = pipeFds[1];
    return nullptr;
}

long UdpSocket::Receive(std::uint8_t* buf, std::size_t cap, SockAddrV4* source) {
    for (;;) {
        if (woken_.load(std::memory_order_relaxed)) return kClosed;
        sockaddr_in from{};
        socklen_t fromLen = sizeof from;
        // One blocking call per datagram, idle or not; Wake ends the wait by
        // shutting the receive side down.
        const ssize_t n = ::recvfrom(native::Fd(fd_), buf, cap, MSG_TRUNC,
                                     reinterpret_cast<sockaddr*>(&from), &fromLen);
        if (woken_.load(std::memory_order_relaxed)) return kClosed;
        if (n >= 0) {
            if (static_cast<std::size_t>(n) > cap) return kFailed;  // truncated: over the limit
            if (source) FromNative(from, source);
            return static_cast<long>(n);
        }
        if (errno == EINTR) continue;
        // On a hard error, wait a little so that a broken socket cannot spin.
        pollfd wake[1] = {{native::Fd(wake_[0]), POLLIN, 0}};
        if (::poll(wake, 1, 10) > 0) return kClosed;
        return kFailed;
    }
}

namespace {
std::int64_t Ns(const timespec& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}
// The kernel's receive stamp (system clock) moved onto the steady clock by
// the age it has now; 0 without a stamp or where the system clock stepped.
std::int64_t SteadyStamp(msghdr& h, std::int64_t realNow, std::int64_t steadyNow) {
    for (cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(&h, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS) continue;
        timespec t{};
        std::memcpy(&t, CMSG_DATA(c), sizeof t);
        const std::int64_t age = realNow - Ns(t);
        if (age < 0 || age > 10'000'000'000) return 0;
        return steadyNow - age;
    }
    return 0;
}
// The system clock and the steady clock at one instant: the steady clock is
// read on both sides of the system clock, and again where a preemption came
// between them, which would move every stamp of the batch by its length.
// Where every try was preempted, the later steady reading is taken: the
// stamps may then come out late, never early, and the clock model's lower
// envelope passes over late ones but would follow early ones down.
void ClocksNow(std::int64_t* real, std::int64_t* steady) {
    for (int attempt = 0;; ++attempt) {
        timespec before{}, r{}, after{};
        ::clock_gettime(CLOCK_MONOTONIC, &before);
        ::clock_gettime(CLOCK_REALTIME, &r);
        ::clock_gettime(CLOCK_MONOTONIC, &after);
        const std::int64_t spread = Ns(after) - Ns(before);
        if (spread <= 20'000 || attempt == 3) {
            *real = Ns(r);
            *steady = spread <= 20'000 ? Ns(before) + spread / 2 : Ns(after);
            return;
        }
    }
}
}  // namespace

// One call takes every datagram waiting, up to a batch: it blocks for the
// first and returns with what has queued behind it.
bool UdpSocket::Fill(ReceiveBatch& batch) {
    constexpr unsigned kSlots = ReceiveBatch::kSlots;
    mmsghdr msgs[kSlots];
    iovec iov[kSlots];
    sockaddr_in from[kSlots];
    alignas(cmsghdr) char control[kSlots][CMSG_SPACE(sizeof(timespec))];
    for (unsigned i = 0; i < kSlots; ++i) {
        iov[i] = {batch.data[i], ReceiveBatch::kCapacity};
        msgs[i] = {};
        msgs[i].msg_hdr.msg_name = &from[i];
        msgs[i].msg_hdr.msg_namelen = sizeof from[i];
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
        msgs[i].msg_hdr.msg_control = control[i];
        msgs[i].msg_hdr.msg_controllen = sizeof control[i];
    }
    batch.next = 0;
    batch.count = 0;
    for (;;) {
        if (woken_.load(std::memory_order_relaxed)) return false;
        const int n = ::recvmmsg(native::Fd(fd_), msgs, kSlots, MSG_WAITFORONE, nullptr);
        if (woken_.load(std::memory_order_relaxed)) return false;
        if (n > 0) {
            // Both clocks once per fill: the stamps' ages carry the rest.
            std::int64_t real = 0, steady = 0;
            ClocksNow(&real, &steady);
            for (unsigned i = 0; i < static_cast<unsigned>(n); ++i) {
                batch.stampNs[i] = SteadyStamp(msgs[i].msg_hdr, real, steady);
                // Truncated: longer than the buffer, a failed receive.
                if ((msgs[i].msg_hdr.msg_flags & MSG_TRUNC) != 0) {
                    batch.size[i] = kFailed;
                    continue;
                }
                batch.size[i] = static_cast<long>(msgs[i].msg_len);
                FromNative(from[i], &batch.source[i]);
            }
            batch.count = static_cast<std::size_t>(n);
            return true;
        }
        if (n < 0 && errno == EINTR) continue;
        // On a hard error, wait a little so that a broken socket cannot spin.
        pollfd wake[1] = {{native::Fd(wake_[0]), POLLIN, 0}};
        if (::poll(wake, 1, 10) > 0) return false;
        batch.size[0] = kFailed;
        batch.stampNs[0] = 0;
        batch.count = 1;
        return true;
    }
}

bool WaitReadable(SocketHandle s, int timeoutMs) {
    pollfd fds[1] = {{native::Fd(s), POLLIN, 0}};
    for (;;) {
        const int rc = ::poll(fds, 1, timeoutMs);
        if (rc < 0 && errno == EINTR) continue;
        return rc > 0;
    }
}

void UdpSocket::Wake() {
    woken_.store(true);
    // Ends a receive blocked in recvfrom (the pipe serves poll-based waits).
    if (fd_ != kInvalidSocket) ::shutdown(native::Fd(fd_), SHUT_RD);
    if (wake_[1] != kInvalidSocket) {
        const char b = 1;
        (void)!::write(native::Fd(wake_[1]), &b, 1);
    }
}

}  // namespace korvat::net
