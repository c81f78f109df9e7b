// Internal side of CKorvat: the functions behind its members, the state the
// object keeps in its internal block and the endpoint a running object shares
// with its copies. Tests, benches and fuzzers reach the driver's internals
// through Impl.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

#include "driver/core.h"
#include "korvat/korvat.h"
#include "module/slot.h"
#include "protocol/frame.h"
#include "protocol/socket.h"

namespace korvat::detail {

// The socket and receive thread of a running object, shared by reference
// count with copies made by assignment. Stopping it is final.
struct Endpoint {
    net::UdpSocket socket;
    CKorvat* owner = nullptr;  // the object whose UdpServerInit opened it
    bool libraryStarted = false;
    std::atomic<bool> stopped{false};
    std::mutex closeLock;  // a send and the close never overlap
    std::mutex stopLock;   // one stop at a time
    std::thread thread;
    std::thread::id threadId;  // set before the thread is resumed, then fixed
    // Start gate: the thread is created suspended and resumed by Init.
    std::mutex gateLock;
    std::condition_variable gate;
    bool resumed = false;
    // Set by the thread once it no longer touches its object; a thread left
    // to end on its own (stopped from its callback) is waited for by this.
    std::mutex doneLock;
    std::condition_variable doneCv;
    bool done = false;
    // Held while the thread writes its object's buffers, never while a
    // callback runs: a copy of the running object reads them whole.
    std::mutex bufferLock;
    // The datagrams as received, before each in turn goes into m_RcvBuf.
    net::ReceiveBatch batch;
};

// The callback a handled datagram still has to raise, once the buffers are
// released; a data frame is counted after its callback.
struct Delivery {
    enum Kind : unsigned char { kNone, kConnected, kIPSetted, kDIData, kAIData } kind = kNone;
    std::uint16_t value = 0;  // reply value, or the channel of a data frame
    std::chrono::steady_clock::time_point received{};  // taken only for a frame tap
    std::chrono::steady_clock::time_point stamped{};   // the system's, or received
};

// What CKorvat keeps in its internal block.
struct State {
    // Send lock: the send buffer and the destination; also the endpoint
    // pointer and the last error.
    mutable std::mutex sendLock;
    // Callback pairs are registered and read as pairs under this lock.
    mutable std::mutex callbackLock;
    // The board's IPv4 address (network order); datagrams from elsewhere are
    // dropped unread.
    std::atomic<std::uint32_t> boardAddr{0};
    // Socket and receive thread, shared with copies.
    std::shared_ptr<Endpoint> endpoint;
    KorvatLastError lastError{0, "", KorvatErrorKind::None};
    // The internal layers' taps (driver/core.h), under the callback lock;
    // tapped says whether a frame tap is set, so that only then is the
    // receive time taken.
    driver::FrameTap frameTap;
    driver::ReplyTap replyTap;
    std::atomic<bool> tapped{false};
    // Data frames are handled after a stop too (driver/core.h).
    std::atomic<bool> listenAfterStop{false};
};

// A callback pair of CKorvat: its function member and its user-value member.
template <typename... Args>
struct CallbackPair {
    typename Slot<Args...>::Fn CKorvat::*fn;
    void* CKorvat::*user;
};
inline constexpr CallbackPair<unsigned short> kConnectedPair{&CKorvat::m_pfnBrdConnected,
                                                             &CKorvat::m_pBrdConnectedUser};
inline constexpr CallbackPair<unsigned short> kDIDataPair{&CKorvat::m_pfnBrdGetDIData,
                                                          &CKorvat::m_pBrdGetDIDataUser};
inline constexpr CallbackPair<> kIPSettedPair{&CKorvat::m_pfnBrdIPSetted,
                                              &CKorvat::m_pBrdIPSettedUser};
inline constexpr CallbackPair<unsigned short, float*, unsigned short> kAIDataPair{
    &CKorvat::m_pfnBrdAIGetData, &CKorvat::m_pBrdAIGetDataUser};

inline constexpr int kRcvBufBytes = 4 * 1024 * 1024;

inline KorvatSockAddr ToPublic(const net::SockAddrV4& a) {
    KorvatSockAddr out{};
    out.family = a.family;
    out.port = a.port;
    out.addr = a.addr;
    return out;
}
inline net::SockAddrV4 FromPublic(const KorvatSockAddr& a) {
    net::SockAddrV4 out;
    out.family = a.family;
    out.port = a.port;
    out.addr = a.addr;
    return out;
}

struct Impl {
    // The internal block, built by the constructor and ended by the destructor.
    static void Construct(CKorvat& k);
    static void Destroy(CKorvat& k);
    static State& S(CKorvat& k) { return *std::launder(reinterpret_cast<State*>(k.m_Internal)); }
    static const State& S(const CKorvat& k) {
        return *std::launder(reinterpret_cast<const State*>(k.m_Internal));
    }

    // Callback pairs, stored and read whole under the callback lock.
    template <typename... Args>
    static void Register(CKorvat& k, CallbackPair<Args...> pair, Slot<Args...> slot) {
        std::lock_guard<std::mutex> lock(S(k).callbackLock);
        k.*pair.fn = slot.fn;
        k.*pair.user = slot.user;
    }
    template <typename... Args>
    static Slot<Args...> Registered(const CKorvat& k, CallbackPair<Args...> pair) {
        std::lock_guard<std::mutex> lock(S(k).callbackLock);
        return {k.*pair.fn, k.*pair.user};
    }

    // Transport.
    static int Init(CKorvat& k, int localPort, int remotePort, const char* remoteIp);
    static void DeInit(CKorvat& k);
    // Records why Init failed; returns Init's 0.
    static int FailInit(CKorvat& k, KorvatErrorKind kind, int sysError, const char* what);
    static int FailInit(CKorvat& k, const net::Failure& f);
    // The last error, written and read under the send lock: a refused Init
    // from a callback writes it on the receive thread.
    static void SetLastError(CKorvat& k, const KorvatLastError& e);
    static KorvatLastError LastError(const CKorvat& k);
    // True on the receive thread of the endpoint k holds (in a callback).
    static bool OnOwnReceiveThread(const CKorvat& k);
    static void Assign(CKorvat& k, const CKorvat& other);
    // The send step of UdpSendTo; the caller holds the send lock.
    static void SendTo(CKorvat& k, const unsigned char* data, int len);
    // Lets a receive thread held at its start gate (driver/seams.h) go.
    static void ResumeReceiveThread(CKorvat& k);

    // Receive loop of one endpoint; returns the thread's exit code.
    static unsigned RunLoop(Endpoint& ep);
    // One received datagram, exactly as the loop handles it: into m_RcvBuf
    // (rest zero), checked and handled, its callback raised. ep is the
    // running endpoint, or null without a socket; stampNs the system's
    // receive stamp on the steady clock (0: none).
    static void Take(CKorvat& k, const std::uint8_t* data, std::size_t len,
                     const net::SockAddrV4& source, Endpoint* ep, std::int64_t stampNs);
    // Take without a socket. A datagram over 3000 bytes is a failed receive.
    static void Receive(CKorvat& k, const std::uint8_t* data, std::size_t len,
                        const net::SockAddrV4& source);
    // The checks and state changes for the datagram in m_RcvBuf.
    static Delivery HandleDatagram(CKorvat& k, const net::SockAddrV4& source);
    // Data-frame steps up to the conversion, for channel 1-32.
    static Delivery HandleDataFrame(CKorvat& k, std::uint16_t channel);
    static Delivery HandleReply(CKorvat& k);
    // The code row of channel 1-32.
    static short* CodeRow(CKorvat& k, std::uint16_t channel);
    // Raises the callback; then counts a data frame unless the callback
    // stopped the endpoint.
    static void Deliver(CKorvat& k, const Delivery& d, const Endpoint* ep);

    // Frames.
    static void SendCommand(CKorvat& k, std::uint16_t addr, std::uint16_t cmd,
                            const std::uint16_t* payload, std::size_t words);
    // The board commands behind CKorvat's members of the same names.
    static void Connect(CKorvat& k);
    static void SetBoardAddress(CKorvat& k, const char* ip, int port);
    static void SetServerAddress(CKorvat& k, const char* ip, int port);
    static void SetDOOutput(CKorvat& k, unsigned char value);
    static void SetSampleRate(CKorvat& k, unsigned short code);
    static void SetAnalogInputRange(CKorvat& k, unsigned short code);
    static void StartSample(CKorvat& k);
    static void StopSample(CKorvat& k);
    static void Ack(CKorvat& k, std::uint16_t channel);
    // Conversion of code row index of group 0-3 into its volt row.
    static void Convert(CKorvat& k, unsigned group, unsigned char index);

    // Address record file.
    static int LoadIPData(CKorvat& k, const char* path);
    static int SaveIPData(CKorvat& k, const char* path);

    // Read-only views for tests.
    static std::uint32_t BoardAddr(const CKorvat& k) { return S(k).boardAddr.load(); }
    static bool HasEndpoint(const CKorvat& k);
    static const std::array<unsigned char, 256>& CrcTableHi() { return CKorvat::auchCRCHi; }
    static const std::array<unsigned char, 256>& CrcTableLo() { return CKorvat::auchCRCLo; }
    // The current destination, read under the send lock.
    static KorvatSockAddr Destination(const CKorvat& k) {
        std::lock_guard<std::mutex> lock(S(k).sendLock);
        return k.m_RemoteAddr;
    }
    // The local port the running endpoint is bound to (host order), 0 if none.
    static std::uint16_t LocalPort(const CKorvat& k);
};

}  // namespace korvat::detail
