// An application of korvat.dll, linked through its import library and using
// nothing but the public header: it starts the simulated board (korvat.exe
// sim, a process of its own), connects, drives the digital output, streams
// a few rounds of all 32 channels and checks what arrives.
// Usage: korvat_consumer KORVAT_EXE
#include <korvat/korvat.h>
#include <winsock2.h>  // and windows.h, after it

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <thread>

namespace {

// Passed to the board as --rounds and compared with the counts in Run, so the two processes have
// to agree on it.
constexpr unsigned kRounds = 20;

// The callbacks write this record and Run polls it; the fields are atomic so that the two may sit
// on different threads. di starts at -1, which no unsigned short can give, so a word of 0 still
// counts as an arrival.
struct Seen {
    std::atomic<int> connected{0};
    std::atomic<int> di{-1};
    // Indexed by the channel number itself, 1 to 32; element 0 stays unused.
    std::atomic<unsigned> frames[33] = {};
    std::atomic<unsigned> bad{0};
};

void OnConnected(void* user, unsigned short value) {
    static_cast<Seen*>(user)->connected.store(value);
}
void OnDI(void* user, unsigned short word) {
    static_cast<Seen*>(user)->di.store(word);
}
void OnAI(void* user, unsigned short channel, float* volts, unsigned short count) {
    auto* s = static_cast<Seen*>(user);
    // Besides judging the block, this guards what follows: with ok false the loop reads no volts,
    // and a channel outside 1 to 32 never becomes an index into frames.
    bool ok = channel >= 1 && channel <= 32 && count == 500;
    // Range 0 is +-5 V.
    for (unsigned i = 0; ok && i < count; ++i)
        ok = std::isfinite(volts[i]) && std::fabs(volts[i]) <= 5.0f;
    if (!ok) {
        s->bad.fetch_add(1);
        return;
    }
    s->frames[channel].fetch_add(1);
}

template <class Cond>
bool WaitFor(Cond cond, int ms) {
    // The condition is tested before the deadline, so one that already holds succeeds even with ms
    // at 0. A slow condition can overrun the limit by its own length: the connect wait in Run may
    // take about 15.2 seconds.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// A port nobody holds right now, for the simulated board to take.
unsigned short FreePort() {
    WSADATA wsa;
    if (::WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return 0;
    SOCKET s = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof a;
    unsigned short port = 0;
    // a still has port 0, which makes bind pick a free one; getsockname then reads the choice
    // back. If either call fails, port stays 0 and main stops there.
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    ::closesocket(s);
    ::WSACleanup();
    return port;
}

int Fail(const char* what) {
    std::fprintf(stderr, "consumer: %s\n", what);
    return 1;
}

int Run(const unsigned short port) {
    // Static storage keeps seen valid for the callbacks on the early returns too, which leave
    // without UdpServerDeInit.
    static CKorvat k;
    static Seen seen;
    k.SetCallBackBrdConnected(&OnConnected, &seen);
    k.SetCallBackBrdGetDIData(&OnDI, &seen);
    k.SetCallBackBrdAIGetData(&OnAI, &seen);
    char ip[] = "127.0.0.1";
    if (k.UdpServerInit(0, port, ip) != 1) return Fail(k.GetUdpLastError().szReason);

    // The board may still be starting: ask again until it answers.
    const bool connected = WaitFor(
        [&] {
            // Each attempt sends a new request and gives the reply 200 ms, so a request sent too
            // early costs one attempt out of about 75.
            k.SetPellixBrdConnect();
            return WaitFor([&] { return seen.connected.load() == 1; }, 200);
        },
        15000);
    if (!connected || k.m_bBrdConnected.load() != 1) return Fail("no connect reply");

    k.SetPellixBrdDOOutput(0, 0x5A);  // the board mirrors it into its inputs
    if (!WaitFor([&] { return seen.di.load() == 0x5A; }, 5000)) return Fail("no DI reply");

    // Range 0 has to match the 5 V limit in OnAI, and is set before StartSample so that it holds
    // for the first block.
    k.SetAnalogInputRange(0);
    k.SetSampleRate(1);
    k.StartSample();
    const bool all = WaitFor(
        [&] {
            // One channel short of kRounds keeps the wait going, however far the others are.
            for (unsigned ch = 1; ch <= 32; ++ch)
                if (seen.frames[ch].load() < kRounds) return false;
            return true;
        },
        20000);
    // The outcome waits in all, so that sampling stops and the endpoint closes after a timeout as
    // well.
    k.StopSample();
    k.UdpServerDeInit();
    if (!all) return Fail("not every channel streamed its rounds");
    if (seen.bad.load() != 0) return Fail("a block with a bad channel, count or volt");
    // The wait proved at least kRounds; this asks for exactly that many, by the callbacks' count
    // and by the driver's. Channel 1 is frames[1] here but m_nChPkgCnt[0] there.
    for (unsigned ch = 1; ch <= 32; ++ch) {
        if (seen.frames[ch].load() != kRounds || k.m_nChPkgCnt[ch - 1].load() != kRounds)
            return Fail("a channel with more frames than the board sent");
    }
    // The packet count is numbered from 0, so 20 rounds end at 19.
    if (k.GetUdpPkgCnt() != kRounds - 1)
        return Fail("channel 1's packet count is not the last round");
    std::printf("consumer: %u frames of 500 volts from the simulated board through korvat.dll\n",
                32 * kRounds);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return Fail("usage: korvat_consumer KORVAT_EXE");
    const unsigned short port = FreePort();
    if (port == 0) return Fail("no free port");
    // The quotes keep a program path with spaces in one piece.
    std::string cmd = "\"" + std::string(argv[1]) + "\" sim --port " + std::to_string(port) +
                      " --pacing ack --rounds " + std::to_string(kRounds) +
                      " --di-period 0 --seconds 60";
    STARTUPINFOA si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION board{};
    // With no application name given, the program is taken from the quoted start of the command
    // line. That parameter is a non-const pointer, hence cmd.data().
    if (!::CreateProcessA(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                          &board))
        return Fail("cannot start the simulated board");
    // The result is held back so that the board is ended and both handles are closed whether Run
    // succeeds or not.
    const int rc = Run(port);
    ::TerminateProcess(board.hProcess, 0);
    ::WaitForSingleObject(board.hProcess, 5000);
    ::CloseHandle(board.hThread);
    ::CloseHandle(board.hProcess);
    return rc;
}
