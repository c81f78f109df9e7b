// korvat info: connect to a board and print what can be known about it:
// where it is, how fast it answered, its digital input word, the driver's
// version, and range and rate where this invocation set them (the board
// cannot be asked for those).
#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdio>

#include "acquire/session.h"
#include "korvat/korvat_version.h"
#include "sim/simulator.h"
#include "tool/args.h"
#include "tool/board_options.h"
#include "tool/commands.h"
#include "tool/interrupt.h"

namespace korvat::tool {

namespace {

// Connects to a board, times the answer and prints the findings as text or as one JSON object.
// RunInfo sets range and rate only where the options were given, then waits for the digital input
// word, whose absence is a finding and not a failure. The option pointers in InfoArgs are what
// tells a given option from a default, so AddInfo must fill them before the run.
struct InfoArgs {
    BoardOptions conn;
    unsigned range = 1;
    unsigned rate = 1;
    double rateHz = 0;
    bool json = false;
    CLI::Option* rangeSet = nullptr;
    CLI::Option* rateSet = nullptr;
};

std::string JsonString(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            // Room for the backslash, the u, four digits and the terminating zero: 7 of the 8
            // bytes.
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

int RunInfo(const InfoArgs& a) {
    const HostPort board = ParseHostPort(a.conn.board);
    const std::string where = board.ip + ":" + std::to_string(board.port);
    acquire::Options opt = SessionOptions(a.conn, board);
    opt.rangeCode = a.range;
    opt.rateCode = a.rate;
    opt.sampleRateHz = a.rateHz;
    acquire::Session s(opt);
    InterruptWatch watch(s);
    // The steady clock does not jump when the system time is set, so the difference is a true
    // duration. It covers Connect alone.
    const auto t0 = std::chrono::steady_clock::now();
    try {
        s.Connect();
    } catch (const acquire::Error& e) {
        // With --json a script gets an object even when the board does not answer, along with exit
        // code 1. Interrupts, and failures in text mode, go on to the caller.
        if (!a.json || e.Kind() == acquire::ErrorKind::kInterrupted) throw;
        std::printf("{\"board\": %s, \"answered\": false, \"error\": %s, \"driver_version\": %s}\n",
                    JsonString(where).c_str(), JsonString(e.what()).c_str(),
                    JsonString(KORVAT_VERSION_STRING).c_str());
        return 1;
    }
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    // The value cannot show whether the option was given, as "-r 1" equals the default; the
    // option's count can.
    const bool rangeSet = a.rangeSet->count() > 0;
    // --rate-hz alone is enough: "--rate-hz 500" sets rate code 1, the default, with 500 samples
    // per second.
    const bool rateSet = a.rateSet->count() > 0 || a.rateHz > 0;
    if (rangeSet) s.SetRange(a.range);
    if (rateSet) s.SetRate(a.rate, a.rateHz);
    // Stands for "no reply": the input word is 16 bits wide and unsigned, so a real reading lies
    // between 0 and 65535.
    int di = -1;
    try {
        di = s.ReadDigitalInput(opt.connectTimeoutMs);
    } catch (const acquire::Error& e) {
        // Only a timeout is accepted here, and is printed as null or "no reply". Anything else
        // ends the command.
        if (e.Kind() != acquire::ErrorKind::kTimeout) throw;
    }
    const sim::Range r = sim::RangeOf(a.range);
    // Read after SetRate, so that it shows the rate now in force, including one given by
    // --rate-hz.
    const double hz = s.SampleRate();
    if (a.json) {
        std::printf(
            "{\"board\": %s, \"address\": %s, \"port\": %u, \"answered\": true, "
            "\"answer_ms\": %.3f, ",
            JsonString(where).c_str(), JsonString(board.ip).c_str(), board.port, ms);
        if (di >= 0)
            std::printf("\"digital_input\": %d, ", di);
        else
            std::printf("\"digital_input\": null, ");
        // Written without a comma after it, because it may be the last member; the optional ones
        // below bring their own leading comma.
        std::printf("\"driver_version\": %s", JsonString(KORVAT_VERSION_STRING).c_str());
        if (rangeSet)
            std::printf(", \"range_code\": %u, \"range_low_v\": %g, \"range_high_v\": %g", a.range,
                        r.Low(), r.High());
        if (rateSet) std::printf(", \"rate_code\": %u, \"sample_rate_hz\": %g", a.rate, hz);
        std::printf("}\n");
    } else {
        std::printf("board          %s\n", where.c_str());
        std::printf("answered       yes, in %.1f ms\n", ms);
        if (di >= 0)
            std::printf("digital input  0x%04X (%d)\n", static_cast<unsigned>(di), di);
        else
            std::printf("digital input  no reply within %.1f s\n", a.conn.timeout);
        std::printf("driver         korvat %s\n", KORVAT_VERSION_STRING);
        if (rangeSet)
            std::printf("range          %u (%g to %g V), as set now\n", a.range, r.Low(), r.High());
        if (rateSet)
            std::printf("rate           %u (%g S/s per channel), as set now\n", a.rate, hz);
    }
    s.Disconnect();
    return 0;
}

}  // namespace

Command AddInfo(CLI::App& parent) {
    auto a = std::make_shared<InfoArgs>();
    CLI::App* app = parent.add_subcommand(
        "info", "Connect to a board and print its address, answer time and digital input");
    AddBoardOptions(*app, a->conn, BoardIs::kRequired, "Seconds to wait for each answer");
    a->rangeSet = app->add_option("-r,--range", a->range, "Set the input range code 0-2 too")
                      ->check(CLI::Range(0u, 2u));
    a->rateSet = app->add_option("-R,--rate", a->rate, "Set the rate code 0-3 too")
                     ->check(CLI::Range(0u, 3u));
    app->add_option("--rate-hz", a->rateHz,
                    "Samples per second per channel at --rate (default: the table)")
        ->check(CLI::PositiveNumber);
    app->add_flag("--json", a->json, "One JSON object, for scripts");
    return {app, [a] { return RunInfo(*a); }};
}

}  // namespace korvat::tool
