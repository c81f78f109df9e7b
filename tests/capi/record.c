/* A C99 user of libkorvat_daq: records from the built-in simulated board and
 * checks every sample against what the board sent, then that bad calls give
 * errors. Exit status 0 when all holds; each failure is one line. */
#include <korvat/korvat_c.h>
#include <math.h>
#include <stdio.h>
#include <string.h>

/* Passed to the start and used as the read loop's bound, so the read after the loop is the 13th
   and must find the end. */
#define ROUNDS 12

static int failures = 0;

/* Counts a failure and carries on, so one run shows them all. The condition holds the calls under
   test, so it must be evaluated exactly once and never compiled out. The message is fetched after
   the condition has run and so belongs to the call that just failed. */
#define CHECK(cond)                                                                    \
    do {                                                                               \
        if (!(cond)) {                                                                 \
            fprintf(stderr, "%s:%d: %s (last error: %s)\n", __FILE__, __LINE__, #cond, \
                    korvat_last_error_message());                                      \
            ++failures;                                                                \
        }                                                                              \
    } while (0)

/* One round, channel after channel: channel ch starts at (ch - 1) * KORVAT_SAMPLES, so channel 3
   starts at 2 * KORVAT_SAMPLES. */
static float volts[KORVAT_CHANNELS * KORVAT_SAMPLES];
static float expected[KORVAT_SAMPLES];

static void record_and_compare(void) {
    korvat_session* s = NULL;
    korvat_round_info info;
    korvat_stats stats;
    double rate = 0;
    uint64_t r;
    int ch;

    CHECK(korvat_open_simulated(KORVAT_PACE_ACK, &s) == KORVAT_OK && s != NULL);
    if (s == NULL) return;
    CHECK(korvat_set_range(s, 0) == KORVAT_OK);
    CHECK(korvat_set_rate(s, 2, 0) == KORVAT_OK);
    CHECK(korvat_get_rate(s, &rate) == KORVAT_OK && rate == 50000.0);
    /* Has to come before the start: a read on an open session that was not started is a state
       error, even with a zero wait. */
    CHECK(korvat_read_round(s, volts, &info, 0) == KORVAT_ERROR_STATE);
    CHECK(korvat_start(s, ROUNDS) == KORVAT_OK);

    for (r = 0; r < ROUNDS; ++r) {
        /* Fields the read leaves unwritten stay all ones, so they cannot pass the checks for 0
           below. */
        memset(&info, 0xff, sizeof info);
        if (korvat_read_round(s, volts, &info, 10000) != KORVAT_OK) {
            /* A string literal is never null, so this always fails and prints its text. The loop
               then ends, as each further round could wait another 10 s. */
            CHECK(!"a round within 10 s");
            break;
        }
        CHECK(info.index == r);
        CHECK(info.lost_mask == 0);
        CHECK(info.epoch == 0);
        CHECK(info.packet_count == r);
        /* 1577836800 is the start of 2020 in Unix seconds. The product, about 1.58e18, needs 64
           bits, hence the LL suffixes. */
        CHECK(info.receive_time_ns > 1577836800LL * 1000000000LL); /* after 2020 */
        for (ch = 1; ch <= KORVAT_CHANNELS; ++ch) {
            CHECK(korvat_simulated_volts(s, ch, r, expected) == KORVAT_OK);
            /* Compares bytes, without tolerance: both buffers must hold identical floats. */
            if (memcmp(volts + (ch - 1) * KORVAT_SAMPLES, expected, sizeof expected) != 0) {
                fprintf(stderr, "round %u channel %d differs from what the board sent\n",
                        (unsigned)r, ch);
                /* Counted by hand because this branch prints its own message, with the round and
                   channel, instead of using CHECK. */
                ++failures;
            }
        }
    }
    /* Range 0 is +-5 V. */
    for (ch = 0; ch < KORVAT_CHANNELS * KORVAT_SAMPLES; ++ch) CHECK(fabsf(volts[ch]) <= 5.0f);
    CHECK(korvat_read_round(s, volts, NULL, 2000) == KORVAT_ERROR_END);
    CHECK(korvat_last_error() == KORVAT_ERROR_END);
    CHECK(strlen(korvat_last_error_message()) > 0);

    CHECK(korvat_get_stats(s, &stats) == KORVAT_OK);
    CHECK(stats.frames == ROUNDS * KORVAT_CHANNELS && stats.lost == 0);
    /* The array is indexed from 0, so 31 is channel 32. */
    CHECK(stats.rounds == ROUNDS && stats.channel_frames[31] == ROUNDS);
    CHECK(korvat_stop(s) == KORVAT_OK);

    /* A second start gets its own rounds from 0. */
    CHECK(korvat_start(s, 2) == KORVAT_OK);
    /* Only one of the two rounds is read, so the close below meets a session still started, with a
       round outstanding. */
    CHECK(korvat_read_round(s, volts, &info, 10000) == KORVAT_OK && info.index == 0);
    CHECK(korvat_close(s) == KORVAT_OK);
    /* The handle is gone: an error, not a crash. */
    CHECK(korvat_start(s, 1) == KORVAT_ERROR_ARGUMENT);
    /* Closing takes the handle by value, so s still holds the old pointer here, not NULL. */
    CHECK(korvat_close(s) == KORVAT_ERROR_ARGUMENT);
}

static void bad_calls(void) {
    korvat_session* s = NULL;
    korvat_session* none = NULL;
    korvat_stats stats;
    double rate;

    CHECK(korvat_open(NULL, 8000, 0, 100, &s) == KORVAT_ERROR_ARGUMENT && s == NULL);
    CHECK(korvat_open("127.0.0.1", 8000, 0, 100, NULL) == KORVAT_ERROR_ARGUMENT);
    CHECK(korvat_open("127.0.0", 8000, 0, 100, &s) == KORVAT_ERROR_ADDRESS && s == NULL);
    /* Must directly follow the failed open, whose message has to quote the rejected address. */
    CHECK(strstr(korvat_last_error_message(), "127.0.0") != NULL);
    CHECK(korvat_open("127.0.0.1", 0, 0, 100, &s) == KORVAT_ERROR_OUT_OF_BOUNDS);
    /* 70000 is above 65535, the largest port number. */
    CHECK(korvat_open("127.0.0.1", 8000, 70000, 100, &s) == KORVAT_ERROR_OUT_OF_BOUNDS);
    CHECK(korvat_open("127.0.0.1", 8000, 0, 0, &s) == KORVAT_ERROR_OUT_OF_BOUNDS);
    CHECK(korvat_open_simulated(7, &s) == KORVAT_ERROR_ARGUMENT && s == NULL);
    CHECK(korvat_open_simulated(KORVAT_PACE_ACK, NULL) == KORVAT_ERROR_ARGUMENT);

    /* A null handle, and one never made. */
    CHECK(korvat_set_range(none, 1) == KORVAT_ERROR_ARGUMENT);
    CHECK(korvat_set_rate(none, 1, 0) == KORVAT_ERROR_ARGUMENT);
    CHECK(korvat_get_rate(none, &rate) == KORVAT_ERROR_ARGUMENT);
    CHECK(korvat_start(none, 0) == KORVAT_ERROR_ARGUMENT);
    CHECK(korvat_read_round(none, volts, NULL, 0) == KORVAT_ERROR_ARGUMENT);
    CHECK(korvat_get_stats(none, &stats) == KORVAT_ERROR_ARGUMENT);
    CHECK(korvat_stop(none) == KORVAT_ERROR_ARGUMENT);
    CHECK(korvat_close(none) == KORVAT_ERROR_ARGUMENT);
    CHECK(korvat_simulated_volts(none, 1, 0, expected) == KORVAT_ERROR_ARGUMENT);
    /* Points at real memory that no open call returned, so a null test alone would not give this
       result. */
    CHECK(korvat_stop((korvat_session*)&stats) == KORVAT_ERROR_ARGUMENT);

    /* Bad values on an open session leave it working. */
    CHECK(korvat_open_simulated(KORVAT_PACE_ACK, &s) == KORVAT_OK);
    CHECK(korvat_set_range(s, 3) == KORVAT_ERROR_OUT_OF_BOUNDS);
    CHECK(korvat_set_range(s, -1) == KORVAT_ERROR_OUT_OF_BOUNDS);
    CHECK(korvat_set_rate(s, 4, 0) == KORVAT_ERROR_OUT_OF_BOUNDS);
    CHECK(korvat_set_rate(s, 1, -5) == KORVAT_ERROR_OUT_OF_BOUNDS);
    CHECK(korvat_get_rate(s, NULL) == KORVAT_ERROR_ARGUMENT);
    CHECK(korvat_get_stats(s, NULL) == KORVAT_ERROR_ARGUMENT);
    CHECK(korvat_start(s, UINT64_MAX) == KORVAT_ERROR_OUT_OF_BOUNDS);
    /* Channels run from 1 to 32; 0 and 33 are the nearest values outside. */
    CHECK(korvat_simulated_volts(s, 0, 0, expected) == KORVAT_ERROR_OUT_OF_BOUNDS);
    CHECK(korvat_simulated_volts(s, 33, 0, expected) == KORVAT_ERROR_OUT_OF_BOUNDS);
    CHECK(korvat_simulated_volts(s, 1, 0, NULL) == KORVAT_ERROR_ARGUMENT);
    CHECK(korvat_start(s, 1) == KORVAT_OK);
    CHECK(korvat_read_round(s, NULL, NULL, 1000) == KORVAT_ERROR_ARGUMENT);
    /* The start allowed one round, so this succeeds only if the rejected read above did not use it
       up. */
    CHECK(korvat_read_round(s, volts, NULL, 10000) == KORVAT_OK);
    CHECK(korvat_close(s) == KORVAT_OK);
}

int main(void) {
    CHECK(strlen(korvat_version()) > 0 && korvat_version_number() >= 10000);
    /* Must run before any call that fails, while no error has been recorded yet. */
    CHECK(korvat_last_error() == KORVAT_OK && strcmp(korvat_last_error_message(), "") == 0);
    CHECK(strcmp(korvat_status_name(KORVAT_ERROR_TIMEOUT), "timeout") == 0);
    CHECK(strcmp(korvat_status_name((korvat_status)99), "unknown status") == 0);
    record_and_compare();
    bad_calls();
    if (failures == 0) printf("korvat_daq %s: all checks hold\n", korvat_version());
    /* Returns 1 rather than the count, since POSIX keeps only the low 8 bits of an exit status and
       256 failures would read as 0. */
    return failures == 0 ? 0 : 1;
}
