// The exported C functions: arguments checked, the handle looked up among the
// open ones (so a null, made-up or closed handle is an error, not a crash),
// the work done under the session's lock (the getters' without it, so that
// they answer while a read waits), every exception turned into a status.
//
// A handle is a number drawn once per process, never the session's address:
// a closed handle stays closed even when a later session's memory lands
// where the closed one's was.
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "capi/daq_session.h"
#include "capi/errors.h"
#include "korvat/korvat_c.h"
#include "korvat/korvat_version.h"
#include "sim/signal.h"

namespace korvat::capi {
namespace {

using HandleMap = std::unordered_map<std::uintptr_t, std::shared_ptr<DaqSession>>;

std::mutex g_handlesLock;
std::uintptr_t g_lastHandle = 0;  // under g_handlesLock

HandleMap& Handles() {
    static auto* handles = new HandleMap;
    return *handles;  // never destroyed: a handle closed at exit must still find it
}

std::uintptr_t Key(const korvat_session* handle) {
    return reinterpret_cast<std::uintptr_t>(handle);
}

std::shared_ptr<DaqSession> Find(const korvat_session* handle) {
    if (handle == nullptr) return nullptr;
    std::lock_guard<std::mutex> g(g_handlesLock);
    const auto it = Handles().find(Key(handle));
    return it == Handles().end() ? nullptr : it->second;
}

korvat_status BadHandle() {
    return Fail(KORVAT_ERROR_ARGUMENT, "not an open session (null, closed or made up)");
}

korvat_status Null(const char* what) {
    return Fail(KORVAT_ERROR_ARGUMENT, std::string(what) + " is null");
}

// Runs body(session) under the session's lock.
template <class Body>
korvat_status With(korvat_session* handle, Body&& body) noexcept {
    return Guard([&]() -> korvat_status {
        // Declared before the guard below, so it is destroyed after it: were this the last
        // reference, the mutex inside the session has to be unlocked before the session is freed.
        const std::shared_ptr<DaqSession> s = Find(handle);
        if (!s) return BadHandle();
        std::lock_guard<std::mutex> g(s->Lock());
        return body(*s);
    });
}

// Runs body(session) without the session's lock: for what the session answers
// from any thread.
template <class Body>
korvat_status Peek(korvat_session* handle, Body&& body) noexcept {
    return Guard([&]() -> korvat_status {
        const std::shared_ptr<DaqSession> s = Find(handle);
        if (!s) return BadHandle();
        return body(*s);
    });
}

korvat_status Register(std::unique_ptr<DaqSession> made, korvat_session** out) {
    std::shared_ptr<DaqSession> s(std::move(made));
    std::lock_guard<std::mutex> g(g_handlesLock);
    if (g_lastHandle == std::numeric_limits<std::uintptr_t>::max())
        return Fail(KORVAT_ERROR_OTHER, "no session handles left in this process");
    const std::uintptr_t key = ++g_lastHandle;
    Handles().emplace(key, std::move(s));
    // NOLINTNEXTLINE(performance-no-int-to-ptr): a handle is a number, never dereferenced
    *out = reinterpret_cast<korvat_session*>(key);
    return KORVAT_OK;
}

}  // namespace
}  // namespace korvat::capi

using korvat::capi::DaqSession;
using korvat::capi::Fail;
using korvat::capi::Guard;
using korvat::capi::Null;
using korvat::capi::Peek;
using korvat::capi::With;

extern "C" {

KORVAT_DAQ_API const char* KORVAT_DAQ_CALL korvat_version(void) {
    return KORVAT_VERSION_STRING;
}

KORVAT_DAQ_API uint32_t KORVAT_DAQ_CALL korvat_version_number(void) {
    // Version 1.2.3 gives 10203; minor and patch have to stay below 100 for the numbers to order
    // as the versions do.
    return KORVAT_VERSION_MAJOR * 10000u + KORVAT_VERSION_MINOR * 100u + KORVAT_VERSION_PATCH;
}

// The DaqSession constructor connects, so a failure thrown from there reaches Guard before
// anything is registered, and *out stays null.
KORVAT_DAQ_API korvat_status KORVAT_DAQ_CALL korvat_open(const char* board_ip, int board_port,
                                                         int local_port, int timeout_ms,
                                                         korvat_session** out) {
    return Guard([&]() -> korvat_status {
        if (out == nullptr) return Null("out");
        *out = nullptr;
        if (board_ip == nullptr) return Null("board_ip");
        // Checked while still an int: the cast to 16 bits further down would turn 65536 into 0.
        if (board_port < 1 || board_port > 65535)
            return Fail(KORVAT_ERROR_OUT_OF_BOUNDS,
                        "board port " + std::to_string(board_port) + " is out of bounds (1-65535)");
        if (local_port < 0 || local_port > 65535)
            return Fail(KORVAT_ERROR_OUT_OF_BOUNDS,
                        "local port " + std::to_string(local_port) + " is out of bounds (0-65535)");
        if (timeout_ms < 1 || timeout_ms > 600000)
            return Fail(KORVAT_ERROR_OUT_OF_BOUNDS, "time-out " + std::to_string(timeout_ms) +
                                                        " ms is out of bounds (1-600000)");
        korvat::acquire::Options o;
        o.boardIp = board_ip;
        o.boardPort = static_cast<std::uint16_t>(board_port);
        o.localPort = static_cast<std::uint16_t>(local_port);
        o.connectTimeoutMs = timeout_ms;
        return korvat::capi::Register(std::make_unique<DaqSession>(std::move(o), nullptr), out);
    });
}

KORVAT_DAQ_API korvat_status KORVAT_DAQ_CALL korvat_open_simulated(int pacing,
                                                                   korvat_session** out) {
    return Guard([&]() -> korvat_status {
        if (out == nullptr) return Null("out");
        *out = nullptr;
        if (pacing != KORVAT_PACE_REALTIME && pacing != KORVAT_PACE_ACK)
            return Fail(KORVAT_ERROR_ARGUMENT, "pacing " + std::to_string(pacing) +
                                                   " is neither KORVAT_PACE_REALTIME nor "
                                                   "KORVAT_PACE_ACK");
        korvat::sim::Config c;
        c.address = "127.0.0.1";
        c.pacing = pacing == KORVAT_PACE_ACK ? korvat::sim::Pacing::kAcknowledged
                                             : korvat::sim::Pacing::kRealTime;
        auto board = std::make_unique<korvat::sim::Simulator>(c);
        std::string why;
        // The board has to be up before the DaqSession is made, because that constructor connects
        // to it.
        if (!board->Start(&why)) return Fail(KORVAT_ERROR_OTHER, "simulated board: " + why);
        korvat::acquire::Options o;
        // Asked of the started board, since the config above names no port.
        o.boardIp = board->Address();
        o.boardPort = board->Port();
        return korvat::capi::Register(std::make_unique<DaqSession>(std::move(o), std::move(board)),
                                      out);
    });
}

KORVAT_DAQ_API korvat_status KORVAT_DAQ_CALL korvat_close(korvat_session* session) {
    return Guard([&]() -> korvat_status {
        std::shared_ptr<DaqSession> s;
        if (session != nullptr) {
            std::lock_guard<std::mutex> g(korvat::capi::g_handlesLock);
            auto& handles = korvat::capi::Handles();
            const auto it = handles.find(korvat::capi::Key(session));
            if (it != handles.end()) {
                s = std::move(it->second);
                handles.erase(it);
            }
        }
        if (!s) return korvat::capi::BadHandle();
        s->Interrupt();  // a read under way in another thread ends
        std::lock_guard<std::mutex> g(s->Lock());
        return KORVAT_OK;  // the last call still using it frees it
    });
}

KORVAT_DAQ_API korvat_status KORVAT_DAQ_CALL korvat_set_range(korvat_session* session, int code) {
    return With(session, [&](DaqSession& s) -> korvat_status {
        // The handle is looked up before the code is checked, so a closed handle with a bad code
        // reports the handle. Checked as an int, -1 cannot turn into a large unsigned value.
        if (code < 0 || code > 2)
            return Fail(KORVAT_ERROR_OUT_OF_BOUNDS,
                        "range code " + std::to_string(code) + " is out of bounds (0-2)");
        s.Session().SetRange(static_cast<unsigned>(code));
        return KORVAT_OK;
    });
}

KORVAT_DAQ_API korvat_status KORVAT_DAQ_CALL korvat_set_rate(korvat_session* session, int code,
                                                             double sample_rate_hz) {
    return With(session, [&](DaqSession& s) -> korvat_status {
        if (code < 0 || code > 3)
            return Fail(KORVAT_ERROR_OUT_OF_BOUNDS,
                        "rate code " + std::to_string(code) + " is out of bounds (0-3)");
        // Written as a negation so that NaN fails too, since NaN >= 0 is false. Infinity passes
        // that test and is caught by isfinite.
        if (!(sample_rate_hz >= 0 && std::isfinite(sample_rate_hz)))
            return Fail(KORVAT_ERROR_OUT_OF_BOUNDS, "sample rate must be 0 or a positive number");
        s.Session().SetRate(static_cast<unsigned>(code), sample_rate_hz);
        return KORVAT_OK;
    });
}

KORVAT_DAQ_API korvat_status KORVAT_DAQ_CALL korvat_get_rate(korvat_session* session,
                                                             double* sample_rate_hz) {
    return Peek(session, [&](DaqSession& s) -> korvat_status {
        if (sample_rate_hz == nullptr) return Null("sample_rate_hz");
        *sample_rate_hz = s.Session().SampleRate();
        return KORVAT_OK;
    });
}

KORVAT_DAQ_API korvat_status KORVAT_DAQ_CALL korvat_start(korvat_session* session,
                                                          uint64_t rounds) {
    return With(session, [&](DaqSession& s) -> korvat_status {
        // Rounds of an earlier run that were not read are dropped. If the session refuses the
        // start by throwing, reads fail with KORVAT_ERROR_STATE until a start succeeds.
        s.Start(rounds);
        return KORVAT_OK;
    });
}

KORVAT_DAQ_API korvat_status KORVAT_DAQ_CALL korvat_read_round(korvat_session* session,
                                                               float* volts,
                                                               korvat_round_info* info,
                                                               int timeout_ms) {
    // The session's lock is held for the whole wait, so other calls that need it, korvat_stop
    // among them, wait until the read returns. korvat_close interrupts the read instead.
    return With(session, [&](DaqSession& s) -> korvat_status {
        if (volts == nullptr) return Null("volts");
        return s.ReadRound(volts, info, timeout_ms);
    });
}

KORVAT_DAQ_API korvat_status KORVAT_DAQ_CALL korvat_get_stats(korvat_session* session,
                                                              korvat_stats* stats) {
    return Peek(session, [&](DaqSession& s) -> korvat_status {
        if (stats == nullptr) return Null("stats");
        const korvat::acquire::Stats a = s.Session().GetStats();
        korvat_stats out{};
        out.elapsed_s = a.elapsed;
        out.frames = a.frames;
        out.lost = a.lost;
        out.rounds = a.rounds;
        out.duplicates = a.duplicates;
        out.overflow = a.overflow;
        out.unplaced = a.unplaced;
        out.after_stop = a.afterStop;
        out.epochs = a.epochCount;
        out.stalls = a.stalls;
        out.expected_by_rate = a.expectedByRate;
        for (unsigned c = 0; c < KORVAT_CHANNELS; ++c) {
            out.channel_frames[c] = a.channel[c].frames;
            out.channel_lost[c] = a.channel[c].lost;
        }
        *stats = out;
        return KORVAT_OK;
    });
}

KORVAT_DAQ_API korvat_status KORVAT_DAQ_CALL korvat_stop(korvat_session* session) {
    return With(session, [&](DaqSession& s) -> korvat_status {
        // Rounds already assembled stay queued and can still be read afterwards.
        s.Stop();
        return KORVAT_OK;
    });
}

KORVAT_DAQ_API korvat_status KORVAT_DAQ_CALL korvat_simulated_volts(korvat_session* session,
                                                                    int channel, uint64_t round,
                                                                    float* volts) {
    return Peek(session, [&](DaqSession& s) -> korvat_status {
        if (volts == nullptr) return Null("volts");
        const korvat::sim::Simulator* board = s.Simulator();
        if (board == nullptr)
            return Fail(KORVAT_ERROR_STATE, "the session was not opened on the simulated board");
        if (channel < 1 || channel > KORVAT_CHANNELS)
            return Fail(KORVAT_ERROR_OUT_OF_BOUNDS,
                        "channel " + std::to_string(channel) + " is out of bounds (1-32)");
        if (round > std::numeric_limits<std::uint64_t>::max() / KORVAT_SAMPLES)
            return Fail(KORVAT_ERROR_OUT_OF_BOUNDS,
                        "round " + std::to_string(round) + " is too far");
        const korvat::sim::State state = board->GetState();
        std::array<std::int16_t, KORVAT_SAMPLES> codes{};
        korvat::sim::BlockCodes(korvat::sim::Config{}.signalSeed, static_cast<unsigned>(channel),
                                state.rangeCode, state.rateCode, round, codes.data());
        for (unsigned i = 0; i < KORVAT_SAMPLES; ++i)
            volts[i] = static_cast<float>(korvat::sim::DecodeCode(codes[i], state.rangeCode));
        return KORVAT_OK;
    });
}

}  // extern "C"
