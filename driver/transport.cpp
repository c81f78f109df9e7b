// Endpoint set-up and tear-down, copy assignment and the send path.
#include <cstdio>
#include <cstring>
#include <system_error>

#include "driver/impl.h"
#include "driver/seams.h"
#include "driver/send_seam.h"
#include "module/host.h"
#include "module/ipdata_file.h"
#include "protocol/frame.h"

namespace korvat::detail {

namespace {
std::atomic<const Seams*> g_seams{nullptr};
std::atomic<const SendSeam*> g_sendSeam{nullptr};

void Resume(Endpoint& ep) {
    {
        // Setting the flag under gateLock keeps the wake-up from falling between the thread's test
        // of resumed and its sleep. A second call does no harm, since the flag is never cleared.
        std::lock_guard<std::mutex> g(ep.gateLock);
        ep.resumed = true;
    }
    ep.gate.notify_all();
}

// Stops an endpoint for every holder: wakes and ends its thread, then closes
// the socket. From the receive thread itself (a callback) the thread is left
// to end on its own once the callback returns.
void Stop(Endpoint& ep) {
    const bool onReceiveThread = ep.threadId == std::this_thread::get_id();
    std::unique_lock<std::mutex> stopGuard(ep.stopLock, std::defer_lock);
    if (onReceiveThread) {
        // Another thread may be stopping us and waiting for this callback to
        // return: flag the stop and leave the rest to it.
        if (!stopGuard.try_lock()) {
            ep.stopped.store(true);
            ep.socket.Wake();
            return;
        }
    } else {
        stopGuard.lock();
    }
    // Set before the gate opens and the socket wakes, so that the released thread finds the flag
    // at its next loop test.
    ep.stopped.store(true);
    Resume(ep);  // a thread still waiting at its start gate must be let through to end
    ep.socket.Wake();
    if (onReceiveThread) {
        // A thread cannot join itself. Detaching also makes joinable() false, which sends a later
        // Stop from another thread to the wait on done.
        if (ep.thread.joinable()) ep.thread.detach();  // ends once the running callback returns
    } else if (ep.thread.joinable()) {
        ep.thread.join();
    } else {
        // Stopped before from its own callback: wait until that has returned.
        std::unique_lock<std::mutex> done(ep.doneLock);
        // The predicate also covers a repeated Stop after a join: done is already true and the
        // wait returns at once.
        ep.doneCv.wait(done, [&ep] { return ep.done; });
    }
    // SendTo tests stopped under this same lock, so a send either finishes before the close or
    // sees the flag and skips the socket.
    std::lock_guard<std::mutex> closeGuard(ep.closeLock);
    ep.socket.Close();
    // Clearing the flag keeps one Cleanup to one Startup when several holders stop the same
    // endpoint.
    if (ep.libraryStarted) {
        net::Cleanup();
        ep.libraryStarted = false;
    }
}
}  // namespace

namespace {
KorvatErrorKind KindOf(net::FailureKind kind) {
    switch (kind) {
        case net::FailureKind::kNone:
            return KorvatErrorKind::None;
        case net::FailureKind::kStartup:
            return KorvatErrorKind::SocketsStartup;
        case net::FailureKind::kPortInUse:
            return KorvatErrorKind::PortInUse;
        case net::FailureKind::kSocket:
            break;
    }
    return KorvatErrorKind::Socket;
}
}  // namespace

int Impl::FailInit(CKorvat& k, KorvatErrorKind kind, int sysError, const char* what) {
    KorvatLastError e{sysError, "", kind};
    // Cuts a long reason to fit the buffer with its terminating zero; the "%s" keeps percent signs
    // in the text from being read as formats.
    std::snprintf(e.szReason, sizeof e.szReason, "%s", what);
    SetLastError(k, e);
    return 0;
}
int Impl::FailInit(CKorvat& k, const net::Failure& f) {
    return FailInit(k, KindOf(f.kind), f.sysError, f.what);
}

void Impl::SetLastError(CKorvat& k, const KorvatLastError& e) {
    std::lock_guard<std::mutex> lock(S(k).sendLock);
    S(k).lastError = e;
}
KorvatLastError Impl::LastError(const CKorvat& k) {
    std::lock_guard<std::mutex> lock(S(k).sendLock);
    return S(k).lastError;
}

void InstallSeams(const Seams* seams) {
    g_seams.store(seams);
}
void InstallSendSeam(const SendSeam* seam) {
    g_sendSeam.store(seam);
}

void Impl::ResumeReceiveThread(CKorvat& k) {
    std::shared_ptr<Endpoint> ep;
    {
        std::lock_guard<std::mutex> lock(S(k).sendLock);
        ep = S(k).endpoint;
    }
    if (ep) Resume(*ep);
}

// Also true for a copy that shares the endpoint, not only for the object that opened it.
bool Impl::OnOwnReceiveThread(const CKorvat& k) {
    std::lock_guard<std::mutex> lock(S(k).sendLock);
    return S(k).endpoint && S(k).endpoint->threadId == std::this_thread::get_id();
}

bool Impl::HasEndpoint(const CKorvat& k) {
    std::lock_guard<std::mutex> lock(S(k).sendLock);
    return S(k).endpoint != nullptr;
}

std::uint16_t Impl::LocalPort(const CKorvat& k) {
    std::lock_guard<std::mutex> lock(S(k).sendLock);
    return S(k).endpoint ? S(k).endpoint->socket.LocalPort() : 0;
}

int Impl::Init(CKorvat& k, int localPort, int remotePort, const char* remoteIp) {
    if (OnOwnReceiveThread(k))
        return FailInit(k, KorvatErrorKind::InCallback, 0,
                        "UdpServerInit cannot be called from the object's own callback");
    if (HasEndpoint(k)) DeInit(k);  // a second init replaces the first endpoint
    const Seams* seams = g_seams.load();
    SetLastError(k, {0, "", KorvatErrorKind::None});
    auto ep = std::make_shared<Endpoint>();
    ep->owner = &k;

    net::Failure failure;
    k.m_nWsaResult = net::Startup(k.m_WsaData, &failure);
    if (k.m_nWsaResult != 0) {
        host::ShowMessageBox("Error at WSAStartup()\n");
        return FailInit(k, failure);
    }
    ep->libraryStarted = true;
    auto undo = [&](KorvatErrorKind kind, int sysError, const char* what) {
        ep->socket.Close();
        net::Cleanup();
        ep->libraryStarted = false;
        return FailInit(k, kind, sysError, what);
    };

    const auto remotePort16 =
        static_cast<std::uint16_t>(static_cast<unsigned>(remotePort) & 0xFFFF);
    const auto localPort16 = static_cast<std::uint16_t>(static_cast<unsigned>(localPort) & 0xFFFF);
    {
        std::lock_guard<std::mutex> lock(S(k).sendLock);
        k.m_nAddrLen = 16;
        k.m_RemoteAddr = ToPublic(net::MakeAddr(net::InetAddr(remoteIp), remotePort16));
    }
    k.m_LocalAddr = ToPublic(net::MakeAddr(0, localPort16));

    std::uint32_t boardAddr = 0;
    if (!net::ParseIpv4(remoteIp, &boardAddr))
        return undo(KorvatErrorKind::BoardAddress, 0,
                    "board address is not dotted-decimal IPv4 text");
    if (!ep->socket.Open(localPort16, kRcvBufBytes, &failure))
        return undo(KindOf(failure.kind), failure.sysError, failure.what);

    // Created suspended: the thread waits at its gate until resumed below.
    try {
        if (seams != nullptr && seams->FailThreadCreation())
            throw std::system_error(
                std::make_error_code(std::errc::resource_unavailable_try_again));
        Endpoint* raw = ep.get();
        ep->thread = std::thread([raw, keep = ep] {
            {
                std::unique_lock<std::mutex> g(raw->gateLock);
                raw->gate.wait(g, [raw] { return raw->resumed; });
            }
            (void)CKorvat::UdpRcvThread1(raw);
            {
                std::lock_guard<std::mutex> d(raw->doneLock);
                raw->done = true;
            }
            raw->doneCv.notify_all();
        });
    } catch (const std::system_error& e) {
        return undo(KorvatErrorKind::Thread, e.code().value(), "cannot create the receive thread");
    }

    ep->threadId = ep->thread.get_id();
    S(k).boardAddr.store(boardAddr);
    {
        std::lock_guard<std::mutex> lock(S(k).sendLock);
        k.m_Socket = ep->socket.Handle();
        k.m_hRcvThread = &ep->thread;
        S(k).endpoint = ep;
    }
    // Normal priority is the default of a new thread; resume it.
    if (seams == nullptr || !seams->HoldReceiveThreads()) Resume(*ep);
    return 1;
}

// Works on the endpoint this object holds, whether it opened it or got it by assignment, so
// calling it on a copy stops the original as well.
void Impl::DeInit(CKorvat& k) {
    std::shared_ptr<Endpoint> ep;
    {
        // The send lock must be free while Stop waits: the receive thread takes it in
        // HandleDatagram and Ack, and a join under it could deadlock.
        std::lock_guard<std::mutex> lock(S(k).sendLock);
        ep = S(k).endpoint;
    }
    if (ep) Stop(*ep);
    std::lock_guard<std::mutex> lock(S(k).sendLock);
    // Stopped from its own callback, the thread is still running: keep the
    // endpoint, so that a later DeInit or the destructor waits for it.
    if (!ep || ep->threadId != std::this_thread::get_id()) S(k).endpoint.reset();
    k.m_Socket = net::kInvalidSocket;
    k.m_hRcvThread = nullptr;
}

void Impl::Assign(CKorvat& k, const CKorvat& o) {
    // An endpoint this object opened stops first, as its destructor would.
    {
        std::shared_ptr<Endpoint> mine;
        {
            std::lock_guard<std::mutex> lock(S(k).sendLock);
            mine = S(k).endpoint;
        }
        if (mine && mine->owner == &k) DeInit(k);
    }
    auto copyAtomic = [](auto& dst, const auto& src) {
        dst.store(src.load(std::memory_order_relaxed), std::memory_order_relaxed);
    };
    std::shared_ptr<Endpoint> theirs;
    {
        std::scoped_lock lock(S(k).sendLock, S(o).sendLock);
        theirs = S(o).endpoint;
        k.m_Socket = o.m_Socket;
        k.m_LocalAddr = o.m_LocalAddr;
        k.m_RemoteAddr = o.m_RemoteAddr;
        std::memcpy(k.m_WsaData, o.m_WsaData, sizeof k.m_WsaData);
        k.m_nWsaResult = o.m_nWsaResult;
        k.m_nAddrLen = o.m_nAddrLen;
        std::memcpy(k.m_SendBuf, o.m_SendBuf, sizeof k.m_SendBuf);
        k.m_hRcvThread = o.m_hRcvThread;
        S(k).endpoint = S(o).endpoint;
    }
    copyAtomic(k.m_bBrdConnected, o.m_bBrdConnected);
    copyAtomic(k.m_bBrdIPSetted, o.m_bBrdIPSetted);
    copyAtomic(k.m_wBrdDIData, o.m_wBrdDIData);
    copyAtomic(k.m_bSampling, o.m_bSampling);
    std::memcpy(k.m_IPData, o.m_IPData, sizeof k.m_IPData);
    {
        // A running receive thread writes these between datagrams: copy them
        // whole, between two of its datagrams.
        std::unique_lock<std::mutex> buffers;
        if (theirs) buffers = std::unique_lock<std::mutex>(theirs->bufferLock);
        std::memcpy(k.m_RcvBuf, o.m_RcvBuf, sizeof k.m_RcvBuf);
        std::memcpy(k.m_fAIVolt, o.m_fAIVolt, sizeof k.m_fAIVolt);
        std::memcpy(k.m_AICode1, o.m_AICode1, sizeof k.m_AICode1);
        std::memcpy(k.m_AICode2, o.m_AICode2, sizeof k.m_AICode2);
        std::memcpy(k.m_AICode3, o.m_AICode3, sizeof k.m_AICode3);
        std::memcpy(k.m_AICode4, o.m_AICode4, sizeof k.m_AICode4);
    }
    copyAtomic(k.m_nCodeFormat, o.m_nCodeFormat);
    copyAtomic(k.m_nUdpPkgTimerMark, o.m_nUdpPkgTimerMark);
    copyAtomic(k.m_nUdpPkgCnt, o.m_nUdpPkgCnt);
    for (std::size_t i = 0; i < frame::kChannels; ++i)
        copyAtomic(k.m_nChPkgCnt[i], o.m_nChPkgCnt[i]);
    copyAtomic(k.m_AIRange, o.m_AIRange);
    for (std::size_t i = 0; i < frame::kGroupSize; ++i) {
        copyAtomic(k.m_AIGain1[i], o.m_AIGain1[i]);
        copyAtomic(k.m_AIGain2[i], o.m_AIGain2[i]);
        copyAtomic(k.m_AIGain3[i], o.m_AIGain3[i]);
        copyAtomic(k.m_AIGain4[i], o.m_AIGain4[i]);
    }
    {
        std::scoped_lock lock(S(k).callbackLock, S(o).callbackLock);
        auto copy = [&](auto pair) {
            k.*pair.fn = o.*pair.fn;
            k.*pair.user = o.*pair.user;
        };
        copy(kConnectedPair);
        copy(kDIDataPair);
        copy(kIPSettedPair);
        copy(kAIDataPair);
    }
    copyAtomic(S(k).boardAddr, S(o).boardAddr);
    SetLastError(k, LastError(o));
}

void Impl::SendTo(CKorvat& k, const unsigned char* data, int len) {
    if (len < 0 || static_cast<std::size_t>(len) > frame::kSendBufSize) return;
    if (data != k.m_SendBuf) std::memmove(k.m_SendBuf, data, static_cast<std::size_t>(len));
    const SendSeam* seam = g_sendSeam.load(std::memory_order_acquire);
    if (seam != nullptr && seam->TakeSend(k, k.m_SendBuf, len, k.m_RemoteAddr)) return;
    Endpoint* ep = S(k).endpoint.get();
    if (ep == nullptr) return;  // not initialised: the frame reaches nobody
    const net::SockAddrV4 dest = FromPublic(k.m_RemoteAddr);
    std::lock_guard<std::mutex> closeGuard(ep->closeLock);
    if (!ep->stopped.load(std::memory_order_relaxed))
        ep->socket.SendTo(k.m_SendBuf, static_cast<std::size_t>(len), dest);
}

int Impl::LoadIPData(CKorvat& k, const char* path) {
    return module::LoadRecord(path, k.m_IPData);
}
int Impl::SaveIPData(CKorvat& k, const char* path) {
    return module::SaveRecord(path, k.m_IPData);
}

}  // namespace korvat::detail
