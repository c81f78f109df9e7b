/**
 * @file korvat_c.h
 * @brief Plain C (C99) interface to the acquisition library: sessions with a
 * Pellix board, or with the simulated board built into the library, that
 * deliver whole rounds (500 samples of each of the 32 channels) in volts.
 *
 * Library: libkorvat_daq (Linux: libkorvat_daq.so; Windows: korvat_daq.dll with
 * its import library). It exports only the functions below; no C++ type or
 * exception crosses this interface, so any C compiler or foreign-function
 * interface can use it.
 *
 * Every function returns a status (::KORVAT_OK or a ::korvat_status error) and
 * is safe to call with bad arguments: a null or closed handle, a null buffer or
 * a value out of bounds gives an error, never a crash. The error of the last
 * failed call on a thread, with a message saying why, is kept for that thread
 * (korvat_last_error(), korvat_last_error_message()).
 *
 * Threads: the functions of one session may be called from any thread, one
 * call at a time (calls on the same session are serialised); korvat_close()
 * from another thread ends a korvat_read_round() under way, and the getters
 * (korvat_get_stats(), korvat_get_rate(), korvat_simulated_volts()) answer
 * at once even while a korvat_read_round() waits.
 *
 * Handles: each open returns a handle never returned before in the process,
 * so a closed handle stays an error even after later sessions open.
 *
 * @code
 * korvat_session* s = NULL;
 * float volts[KORVAT_CHANNELS * KORVAT_SAMPLES];
 * korvat_round_info info;
 * if (korvat_open_simulated(KORVAT_PACE_REALTIME, &s) != KORVAT_OK ||
 *     korvat_start(s, 10) != KORVAT_OK) {
 *     fprintf(stderr, "%s\n", korvat_last_error_message());
 *     return 1;
 * }
 * while (korvat_read_round(s, volts, &info, 2000) == KORVAT_OK)
 *     printf("round %llu: ch1[0] = %f V\n", (unsigned long long)info.index, volts[0]);
 * korvat_close(s);
 * @endcode
 */
#ifndef KORVAT_C_H
#define KORVAT_C_H

#include <stdint.h>

#if defined(_WIN32) || defined(__CYGWIN__)
#ifdef KORVAT_DAQ_BUILDING
#define KORVAT_DAQ_API __declspec(dllexport)
#else
#define KORVAT_DAQ_API __declspec(dllimport)
#endif
#define KORVAT_DAQ_CALL __cdecl
#else
#define KORVAT_DAQ_API __attribute__((visibility("default")))
#define KORVAT_DAQ_CALL
#endif

#ifdef __cplusplus
extern "C" {
#endif

/** Analog input channels of the board, numbered 1 to 32. */
#define KORVAT_CHANNELS 32
/** Samples of one channel in one round. */
#define KORVAT_SAMPLES 500

/** What a call returned: KORVAT_OK, or why it failed. */
typedef enum korvat_status {
    KORVAT_OK = 0,
    KORVAT_ERROR_ARGUMENT = 1,      /**< a null or closed handle, a null pointer, a bad value */
    KORVAT_ERROR_ADDRESS = 2,       /**< an address that is not dotted-decimal IPv4 text */
    KORVAT_ERROR_PORT_IN_USE = 3,   /**< the local UDP port is bound by another socket */
    KORVAT_ERROR_TIMEOUT = 4,       /**< no answer, or no round, within the time allowed */
    KORVAT_ERROR_OUT_OF_BOUNDS = 5, /**< a range, rate or count the board does not take */
    KORVAT_ERROR_REFUSED = 6,       /**< the board answered no */
    KORVAT_ERROR_STATE = 7,         /**< not possible now (for example reading before a start) */
    KORVAT_ERROR_END = 8,           /**< the rounds asked for have all been read, or stopped */
    KORVAT_ERROR_STALLED = 9,       /**< the board stopped sending in the middle of sampling */
    KORVAT_ERROR_NO_MEMORY = 10,    /**< memory ran out */
    KORVAT_ERROR_OTHER = 11         /**< anything else; the message says what */
} korvat_status;

/** How the built-in simulated board paces its data. */
typedef enum korvat_pacing {
    /** One round per 500 samples' time at the rate, as a real board. */
    KORVAT_PACE_REALTIME = 0,
    /** As fast as the host acknowledges (exact counts on a busy machine). */
    KORVAT_PACE_ACK = 1
} korvat_pacing;

/** An open session with one board. Opaque: made by korvat_open() or
 * korvat_open_simulated(), ended by korvat_close(). */
typedef struct korvat_session korvat_session;

/** What came with a round besides its volts. */
typedef struct korvat_round_info {
    /** Round number since the start (0: the first); samples index * 500 on. */
    uint64_t index;
    /** Bit k set: channel k + 1's block never came (its 500 volts are NaN). */
    uint32_t lost_mask;
    /** Epochs begun before this round (breaks in the board's count,
     * reconnects); 0: none. */
    uint32_t epoch;
    /** Arrival of the round's latest block on the host, UTC nanoseconds since
     * 1970 (a monotonic clock anchored once to the system clock); 0 when no
     * block came. */
    int64_t receive_time_ns;
    /** Channel 1's packet count and timer mark (microseconds) of the round. */
    uint32_t packet_count;
    uint32_t timer_mark;
} korvat_round_info;

/** Counts of the current (or last) start. */
typedef struct korvat_stats {
    double elapsed_s;        /**< seconds since the start (to the stop, once stopped) */
    uint64_t frames;         /**< blocks taken, all channels */
    uint64_t lost;           /**< blocks missing from the rounds spanned, all channels */
    uint64_t rounds;         /**< rounds spanned */
    uint64_t duplicates;     /**< blocks that came twice, dropped */
    uint64_t overflow;       /**< blocks dropped because the reader fell behind */
    uint64_t unplaced;       /**< blocks before the first channel-1 block, dropped */
    uint64_t after_stop;     /**< blocks that came after the stop, dropped */
    uint64_t epochs;         /**< epochs begun */
    uint64_t stalls;         /**< silences of the board seen */
    double expected_by_rate; /**< blocks per channel the rate predicts for elapsed_s */
    uint64_t
        channel_frames[KORVAT_CHANNELS];    /**< blocks taken, per channel (index = channel - 1) */
    uint64_t channel_lost[KORVAT_CHANNELS]; /**< blocks lost, per channel */
} korvat_stats;

/** The library's version as text, e.g. "1.0.0". Never null. */
KORVAT_DAQ_API const char* KORVAT_DAQ_CALL korvat_version(void);
/** The library's version as a number: major * 10000 + minor * 100 + patch. */
KORVAT_DAQ_API uint32_t KORVAT_DAQ_CALL korvat_version_number(void);

/** The status of the last failed call on this thread (KORVAT_OK if none
 * failed yet). A call that succeeds leaves it as it was. */
KORVAT_DAQ_API korvat_status KORVAT_DAQ_CALL korvat_last_error(void);
/** What went wrong in the last failed call on this thread, one line of UTF-8;
 * "" if none. Valid until the next failing call on this thread. Never null. */
KORVAT_DAQ_API const char* KORVAT_DAQ_CALL korvat_last_error_message(void);
/** A short fixed name of a status, e.g. "timeout". Never null. */
KORVAT_DAQ_API const char* KORVAT_DAQ_CALL korvat_status_name(korvat_status status);

/**
 * Connects to a board and waits for its answer.
 * @param board_ip   the board's address, dotted-decimal IPv4 text.
 * @param board_port the board's UDP port (1-65535).
 * @param local_port the local UDP port to bind, 0 for any free one.
 * @param timeout_ms how long to wait for the connect answer (1-600000).
 * @param out        receives the session; set to null on failure.
 */
KORVAT_DAQ_API korvat_status KORVAT_DAQ_CALL korvat_open(const char* board_ip, int board_port,
                                                         int local_port, int timeout_ms,
                                                         korvat_session** out);
/**
 * Starts the simulated board built into the library on a free port of
 * 127.0.0.1 (on a thread of its own) and connects to it. Its signals are those
 * of `korvat sim` with seed 1; korvat_simulated_volts() gives what it sends.
 * @param pacing a ::korvat_pacing.
 * @param out    receives the session; set to null on failure.
 */
KORVAT_DAQ_API korvat_status KORVAT_DAQ_CALL korvat_open_simulated(int pacing,
                                                                   korvat_session** out);
/** Stops sampling, disconnects, stops a built-in simulated board and frees
 * the session. Ends a korvat_read_round() under way in another thread. The
 * handle is invalid afterwards (calls with it give KORVAT_ERROR_ARGUMENT). */
KORVAT_DAQ_API korvat_status KORVAT_DAQ_CALL korvat_close(korvat_session* session);

/** Input range code: 0 (+-5 V), 1 (+-10 V), 2 (-20..0 V); sent at once and
 * by every start. */
KORVAT_DAQ_API korvat_status KORVAT_DAQ_CALL korvat_set_range(korvat_session* session, int code);
/** Sample-rate code 0-3; sample_rate_hz says what it means in samples per
 * second per channel (0: the board's nominal table, 1000, 10000, 50000 and
 * 100000). Sent at once and by every start. */
KORVAT_DAQ_API korvat_status KORVAT_DAQ_CALL korvat_set_rate(korvat_session* session, int code,
                                                             double sample_rate_hz);
/** The samples per second per channel in force (0 if unknown). */
KORVAT_DAQ_API korvat_status KORVAT_DAQ_CALL korvat_get_rate(korvat_session* session,
                                                             double* sample_rate_hz);

/** Starts sampling; rounds > 0 takes that many rounds and then ends, 0 samples
 * until korvat_stop(). A start under way is stopped first. */
KORVAT_DAQ_API korvat_status KORVAT_DAQ_CALL korvat_start(korvat_session* session, uint64_t rounds);
/**
 * Waits up to timeout_ms (negative: no limit) for the next round and copies
 * it out. Rounds come in order, each once: complete, or, once later rounds
 * have come, with the blocks that did not come as NaN and in lost_mask.
 * @param volts KORVAT_CHANNELS * KORVAT_SAMPLES floats, channel by channel:
 *              volts[(channel - 1) * KORVAT_SAMPLES + sample].
 * @param info  the round's number, lost mask, receive time and epoch; may be
 *              null.
 * @return KORVAT_OK; KORVAT_ERROR_TIMEOUT when none came in time (call again);
 *         KORVAT_ERROR_END when every round asked for has been read or
 *         sampling stopped and nothing is left; KORVAT_ERROR_STALLED when the
 *         board went silent (the rounds that came have all been read);
 *         KORVAT_ERROR_STATE before a start.
 */
KORVAT_DAQ_API korvat_status KORVAT_DAQ_CALL korvat_read_round(korvat_session* session,
                                                               float* volts,
                                                               korvat_round_info* info,
                                                               int timeout_ms);
/** Counts of the current or last start. */
KORVAT_DAQ_API korvat_status KORVAT_DAQ_CALL korvat_get_stats(korvat_session* session,
                                                              korvat_stats* stats);
/** Stops sampling; rounds that came before stay readable. */
KORVAT_DAQ_API korvat_status KORVAT_DAQ_CALL korvat_stop(korvat_session* session);

/**
 * The 500 volts a session opened with korvat_open_simulated() receives for a
 * channel's block in a round under the range and rate in force, as the
 * simulated board computes them: to check what arrived.
 * @param channel 1-32.
 * @param volts   KORVAT_SAMPLES floats.
 */
KORVAT_DAQ_API korvat_status KORVAT_DAQ_CALL korvat_simulated_volts(korvat_session* session,
                                                                    int channel, uint64_t round,
                                                                    float* volts);

#ifdef __cplusplus
}
#endif

#endif /* KORVAT_C_H */
