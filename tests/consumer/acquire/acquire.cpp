// Uses the installed acquisition API as an application would: a session
// with the board at 127.0.0.1:<port> (argument), three rounds, the end, the
// counts, and a failure as korvat::Error.
#include <korvat/acquire.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>

int main(int argc, char** argv) {
    if (argc != 2) return std::puts("usage: acquire <board port>"), 2;
    try {
        korvat::Options bad;
        bad.boardIp = "board";
        korvat::Session s(bad);
        return std::puts("no error for a bad address"), 1;
    } catch (const korvat::Error& e) {
        if (e.Kind() != korvat::ErrorKind::kAddress) return std::puts(e.what()), 1;
    }
    try {
        korvat::Options o;
        o.boardPort = static_cast<std::uint16_t>(std::atoi(argv[1]));
        korvat::Session s(o);
        s.Start(3);
        auto round = std::make_unique<korvat::Round>();
        for (std::uint64_t r = 0; r < 3; ++r) {
            if (s.Read(*round, 10000) != korvat::ReadResult::kRound)
                return std::puts("no round"), 1;
            if (round->info.index != r) return std::puts("rounds out of order"), 1;
            if (round->info.lostMask == 0 && !std::isfinite(round->Channel(32)[499]))
                return std::puts("a sample that is not a number"), 1;
        }
        if (s.Read(*round, 10000) != korvat::ReadResult::kEnd) return std::puts("no end"), 1;
        if (s.GetStats().rounds != 3) return std::puts("rounds miscounted"), 1;
    } catch (const korvat::Error& e) {
        return std::puts(e.what()), 1;
    }
    std::puts("korvat acquire ok");
    return 0;
}
