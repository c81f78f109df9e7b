// korvat info: connect to a board and print what can be known about it:
// where it is, how fast it answered, its digital input word, the driver's
// version, and range and rate where this invocation set them (the board
// cannot be asked for those).
#include <CLI/CLI.hpp>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>

#include "acquire/session.h"
#include "korvat/korvat_version.h"
#include "sim/simulator.h"
#include "tool/args.h"
#include "tool/board_options.h"
#include "tool/commands.h"
#include "tool/interrupt.h"
#include "tool/sampling_options.h"

namespace korvat::tool {

namespace {

struct InfoArgs {
    BoardOptions conn;
    unsigned range = 1;
    unsigned rate = 1;
    double rateHz = 0;
    bool json = false;
    CLI::Option* rangeSet = nullptr;
    CLI::Option* rateSet = nullptr;
    CLI::Option* jsonSet = nullptr;
    std::string where;  // the board asked, once known
    bool simulated = false;
};

using Json = nlohmann::ordered_json;

void Print(const Json& j) {
    // Text from outside (an address, an error) may hold bytes that are no
    // UTF-8: replaced, never a throw.
    std::printf("%s\n", j.dump(-1, ' ', false, Json::error_handler_t::replace).c_str());
}

Json Head(const InfoArgs& a) {
    Json j;
    if (!a.where.empty())
        j["board"] = a.where;
    else if (!a.conn.board.empty())
        j["board"] = a.conn.board;
    else
        j["board"] = nullptr;
    j["simulated"] = a.simulated || a.conn.board.empty();
    return j;
}

int RunInfo(InfoArgs& a) {
    HostPort board;
    std::unique_ptr<sim::Simulator> simulated;
    if (a.conn.board.empty()) {
        SamplingOptions sampling;
        sampling.range = a.range;
        sampling.rate = a.rate;
        sampling.rateHz = a.rateHz;
        simulated = StartSimulatedBoard(sampling, &board);
        a.simulated = true;
    } else {
        board = ParseHostPort(a.conn.board);
    }
    a.where = board.ip + ":" + std::to_string(board.port);
    if (simulated && !a.json)
        std::fprintf(stderr, "no --board given: asking the built-in simulated board at %s\n",
                     a.where.c_str());
    acquire::Options opt = SessionOptions(a.conn, board);
    opt.rangeCode = a.range;
    opt.rateCode = a.rate;
    opt.sampleRateHz = a.rateHz;
    acquire::Session s(opt);
    InterruptWatch watch(s);
    const auto t0 = std::chrono::steady_clock::now();
    s.Connect();
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    const bool rangeSet = a.rangeSet->count() > 0;
    const bool rateSet = a.rateSet->count() > 0 || a.rateHz > 0;
    if (rangeSet) s.SetRange(a.range);
    if (rateSet) s.SetRate(a.rate, a.rateHz);
    int di = -1;
    try {
        di = s.ReadDigitalInput(opt.connectTimeoutMs);
    } catch (const acquire::Error& e) {
        if (e.Kind() != acquire::ErrorKind::kTimeout) throw;
    }
    const sim::Range r = sim::RangeOf(a.range);
    const double hz = s.SampleRate();
    if (a.json) {
        Json j = Head(a);
        j["address"] = board.ip;
        j["port"] = board.port;
        j["answered"] = true;
        j["answer_ms"] = std::round(ms * 1000) / 1000;
        j["digital_input"] = di >= 0 ? Json(di) : Json(nullptr);
        j["driver_version"] = KORVAT_VERSION_STRING;
        if (rangeSet) {
            j["range_code"] = a.range;
            j["range_low_v"] = r.Low();
            j["range_high_v"] = r.High();
        }
        if (rateSet) {
            j["rate_code"] = a.rate;
            j["sample_rate_hz"] = hz;
        }
        Print(j);
    } else {
        std::printf("board          %s%s\n", a.where.c_str(),
                    simulated ? " (built-in simulated board)" : "");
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
    if (simulated) simulated->Stop();
    return 0;
}

}  // namespace

Command AddInfo(CLI::App& parent) {
    auto a = std::make_shared<InfoArgs>();
    CLI::App* app = parent.add_subcommand(
        "info", "Connect to a board and print its address, answer time and digital input");
    AddBoardOptions(*app, a->conn, BoardIs::kOptional, "Seconds to wait for each answer");
    a->rangeSet = app->add_option("-r,--range", a->range, "Set the input range code 0-2 too")
                      ->check(CLI::Range(0u, 2u));
    a->rateSet = app->add_option("-R,--rate", a->rate, "Set the rate code 0-3 too")
                     ->check(CLI::Range(0u, 3u));
    app->add_option("--rate-hz", a->rateHz,
                    "Samples per second per channel at --rate (default: the table)")
        ->check(CLI::PositiveNumber);
    a->jsonSet =
        app->add_flag("--json", a->json, "One JSON object, for scripts: the answer, or the error");
    // With --json an error too is one object on standard output, the
    // command line's included (parsed only in part then: the flag's count
    // is what is known).
    auto tell = [a](const std::string& what) {
        if (a->jsonSet->count() == 0) return false;
        Json j = Head(*a);
        j["answered"] = false;
        j["error"] = what;
        j["driver_version"] = KORVAT_VERSION_STRING;
        Print(j);
        return true;
    };
    return {app, [a] { return RunInfo(*a); }, tell};
}

}  // namespace korvat::tool
