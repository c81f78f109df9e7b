// A stream's messages sorted by run as every reader sorts them: run
// boundaries with and without the end message, strangers' end messages,
// another publisher's interleaved rounds, absurd round indices, hostile
// metadata.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "publish/stream_runs.h"
#include "stream_messages.h"

namespace korvat::publish {
namespace {

using test::MadeRun;
using Message = std::vector<unsigned char>;

constexpr unsigned kS = acquire::kSamplesPerBlock;

// A run whose metadata say `value` for `field`, whatever the bounds.
template <typename T>
MadeRun Saying(std::uint8_t id, const char* field, T value) {
    MadeRun run(id);
    nlohmann::json j = nlohmann::json::parse(EncodeMeta(run.meta));
    j[field] = value;
    run.metaText = j.dump();
    return run;
}

// What a reader makes of the messages: per run "A0-2" (rounds that came,
// their values checked), "A-x3" (lost ones), then "|end" or "|over"
// (without its end message) where it ended; "..." for a run still going.
std::string Read(const std::vector<Message>& messages, StreamRuns& runs) {
    std::string out;
    char letter = 0;
    std::uint64_t from = 0, to = 0, lost = 0;
    bool open = false;
    auto close = [&] {
        if (open)
            out += std::string(1, letter) + std::to_string(from) +
                   (to > from ? "-" + std::to_string(to) : "") + " ";
        if (lost) out += std::string(1, letter) + "-x" + std::to_string(lost) + " ";
        open = false;
        lost = 0;
    };
    auto take = [&](RoundOrder& o) {
        const RoundOrder::Round r = o.Take();
        letter = static_cast<char>('A' + runs.RunMeta().runId[1] - '1');
        if (!r.view) {
            if (open) close();
            ++lost;
            return;
        }
        float v[kS];
        EXPECT_TRUE(r.view->Volts(1, v));
        EXPECT_EQ(v[0], static_cast<float>(r.index)) << r.index;
        if (lost) close();
        if (open && r.index == to + 1) {
            to = r.index;
        } else {
            close();
            open = true;
            from = to = r.index;
        }
    };
    std::uint64_t seq = 0;
    bool told = false;  // the current run's end is in out
    auto drain = [&](bool giveUp) {
        for (;;) {
            if (!runs.HasRun()) return;
            RoundOrder& o = runs.Order();
            while (o.Due()) take(o);
            if (runs.EndedWithoutEnd() || giveUp)
                while (o.Holding()) take(o);
            if (!runs.RunOver()) return;
            if (!told) {
                close();
                out += runs.EndedWithoutEnd() ? "|over " : "|end ";
                told = true;
            }
            if (!runs.NextWaiting()) return;
            runs.NextRun();
            told = false;
        }
    };
    for (Message m : messages) {
        runs.Add(++seq, std::move(m));
        drain(false);
    }
    const bool over = runs.HasRun() && runs.RunOver();
    drain(true);
    if (!over) {
        close();
        out += "...";
    }
    return out;
}

struct Counts {
    std::uint64_t refused = 0, otherRun = 0, strangerEnds = 0, unconfirmed = 0;
};

TEST(StreamRuns, EachRoundGoesOnlyIntoItsOwnRun) {
    // Runs "1", "2", "3" read as A, B, C.
    const MadeRun a('1'), b('2', a.TimeOf(1000)), x('9');
    const MadeRun hostile = Saying('3', "board", "lab\n# channels: 1\n0,1,2");
    MadeRun liar('1');
    liar.meta.board = "another board";
    MadeRun wrongRate = a;
    wrongRate.headerRate = 50000;
    std::vector<Message> bTakesOver{a.Round(0), a.Round(1), a.Round(2)};
    for (std::uint64_t r = 0; r <= 40; ++r) bTakesOver.push_back(b.Round(r));
    std::vector<Message> interleaved;
    for (std::uint64_t r = 0; r <= 10; ++r) {
        interleaved.push_back(a.Round(r));
        if (r < 10) interleaved.push_back(b.Round(r));
    }
    interleaved.push_back(a.End(11));
    std::vector<Message> jump{a.Round(0), a.Round(1)};
    for (std::uint64_t r = 200; r <= 203; ++r) jump.push_back(a.Round(r));
    // Rounds of a run that never go on in time, as if all at once.
    std::vector<Message> piled{a.Round(0)};
    for (std::uint64_t r = 0; r < 1100; ++r) piled.push_back(x.Round(r, -1, x.TimeOf(0)));
    piled.push_back(a.Round(1));
    std::vector<Message> tooFast{a.Round(0), a.Round(1)};
    // 5000 rounds on, said to come a second later: not at 20 rounds a second.
    for (std::uint64_t r = 5000; r <= 5003; ++r)
        tooFast.push_back(a.Round(r, -1, a.TimeOf(21 + r - 5000)));
    // The reader's clock an hour after the run's start: times later than it
    // are forged, and a million rounds do not fit that hour.
    constexpr std::int64_t kYear = 365LL * 86400 * 1'000'000'000;
    OrderRules rules;
    rules.now = [&] { return a.TimeOf(72000); };
    std::vector<Message> futureJump{a.Round(0), a.Round(1)};
    for (std::uint64_t r = 1'000'000; r <= 1'000'003; ++r)
        futureJump.push_back(a.Round(r, -1, a.TimeOf(r - 1'000'000) + kYear));
    std::vector<Message> pastRound{a.Round(0), a.Round(1), a.Round(2, -1, 1'000'000'000)};
    for (std::uint64_t r = 1'000'000; r <= 1'000'003; ++r) pastRound.push_back(a.Round(r));

    struct Case {
        const char* what;
        std::vector<Message> messages;
        std::string read;
        Counts counts;
    } cases[] = {
        {"a run ends with its end message; the next follows",
         {a.Round(0), a.Round(1), a.End(2), b.Round(0), b.Round(1)},
         "A0-1 |end B0-1 ...",
         {}},
        {"a run that ends without its end message ends after its last round; the next keeps "
         "its first rounds",
         bTakesOver,
         "A0-2 |over B0-40 ...",
         {}},
        {"... but not before the next has gone on alone for 2 s",
         {a.Round(0), a.Round(1), b.Round(0), b.Round(1), b.Round(2)},
         "A0-1 ...",
         {}},
        {"another publisher's rounds interleaved are dropped and counted",
         interleaved,
         "A0-10 |end ",
         {0, 10, 0, 0}},
        {"a stranger's end message is ignored",
         {a.Round(0), a.Round(1), x.End(0), a.Round(2), a.End(3)},
         "A0-2 |end ",
         {0, 0, 1, 0}},
        {"... also with the run's own id, when it counts fewer rounds than came",
         {a.Round(0), a.Round(1), a.Round(2), a.End(0), a.Round(3), a.End(4)},
         "A0-3 |end ",
         {0, 0, 1, 0}},
        {"... or far more than the run's pace allows",
         {a.Round(0), a.Round(1), a.End(1'000'000'000, a.TimeOf(2)), a.Round(2)},
         "A0-2 ...",
         {0, 0, 1, 0}},
        {"... or says it came later than the reader's clock allows",
         {a.Round(0), a.Round(1), a.End(1'000'000, a.TimeOf(0) + kYear), a.Round(2)},
         "A0-2 ...",
         {0, 0, 1, 0}},
        {"an end message before any round ends nothing",
         {x.End(5), a.Round(0), a.Round(1)},
         "A0-1 ...",
         {}},
        {"one round with an absurd index is never confirmed",
         {a.Round(0), a.Round(1), a.Round(1'000'000'000), a.Round(2), a.Round(3), a.End(4)},
         "A0-3 |end ",
         {0, 0, 0, 1}},
        {"a jump that later rounds confirm and the time allows is lost rounds",
         jump,
         "A0-1 A-x198 A200-203 ...",
         {}},
        {"... and one the time does not allow is dropped", tooFast, "A0-1 ...", {0, 0, 0, 4}},
        {"... as is one whose times are later than the reader's clock",
         futureJump,
         "A0-1 ...",
         {0, 0, 0, 4}},
        {"... or whose run said a round came long before the run",
         pastRound,
         "A0-2 ...",
         {0, 0, 0, 4}},
        {"a gap within the run's pace is lost rounds at once",
         {a.Round(0), a.Round(5), a.End(6)},
         "A0 A-x4 A5 |end ",
         {}},
        {"metadata out of bounds are refused",
         {hostile.Round(0), a.Round(0), hostile.Round(1), a.Round(1)},
         "A0-1 ...",
         {2, 0, 0, 0}},
        {"a round whose metadata differ from its run's is refused",
         {a.Round(0), liar.Round(1), a.Round(1)},
         "A0-1 ...",
         {1, 0, 0, 0}},
        {"... and one whose fields differ from its metadata",
         {a.Round(0), wrongRate.Round(1), a.Round(1)},
         "A0-1 ...",
         {1, 0, 0, 0}},
        {"a run that never takes over in its own time is not held without bound",
         piled,
         "A0-1 ...",
         {0, 1100, 0, 0}},
        {"garbage is unreadable, not a run", {Message{1, 2, 3}, a.Round(0)}, "A0 ...", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StreamRuns runs(rules);
        EXPECT_EQ(Read(c.messages, runs), c.read);
        EXPECT_EQ(runs.Refused(), c.counts.refused) << runs.FirstRefusal();
        EXPECT_EQ(runs.OtherRunRounds(), c.counts.otherRun);
        EXPECT_EQ(runs.StrangerEnds(), c.counts.strangerEnds);
        EXPECT_EQ(runs.Unconfirmed(), c.counts.unconfirmed);
    }
}

TEST(StreamRuns, NamesTheRunThatInterleavedAndTheFirstRefusal) {
    const MadeRun a('1'), b('2');
    const MadeRun hostile = Saying('3', "rate_code", -5);
    StreamRuns runs;
    Read({a.Round(0), b.Round(0), hostile.Round(0), a.Round(1)}, runs);
    ASSERT_EQ(runs.Interleaved().size(), 1u);
    EXPECT_EQ(runs.Interleaved()[0], b.meta.runId);
    EXPECT_NE(runs.FirstRefusal().find("rate_code"), std::string::npos) << runs.FirstRefusal();
}

}  // namespace
}  // namespace korvat::publish
