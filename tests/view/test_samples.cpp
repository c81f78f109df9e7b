// The raw samples behind the page's readouts and spectrum: the history keeps
// whole blocks and shows lost ones as gaps, the measurements and the
// spectrum give a scope's figures for known signals, and the API refuses
// what it cannot answer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <numbers>
#include <string>
#include <vector>

#include "view/answer_limit.h"
#include "view/feed.h"
#include "view/history.h"
#include "view/measure.h"
#include "view/samples_api.h"

namespace korvat::view {
namespace {

constexpr unsigned kBlock = Reducer::kSamplesPerBlock;
constexpr double kPi = std::numbers::pi;

std::vector<float> Block(std::uint64_t round, float base) {
    std::vector<float> v(kBlock);
    for (unsigned i = 0; i < kBlock; ++i)
        v[i] = base + static_cast<float>((round * kBlock + i) % 1000) / 1000.0f;
    return v;
}

// A window of `n` samples of f(t) at `rate`, lost blocks (of kBlock) left
// out as the history leaves them.
SampleWindow Signal(double rate, std::size_t n, double (*f)(double),
                    const std::vector<std::size_t>& lostBlocks = {}) {
    SampleWindow w;
    bool inRun = false;
    for (std::size_t i = 0; i < n; ++i) {
        const bool lost =
            std::find(lostBlocks.begin(), lostBlocks.end(), i / kBlock) != lostBlocks.end();
        if (lost) {
            inRun = false;
            continue;
        }
        if (!inRun) w.runs.push_back(w.volts.size());
        inRun = true;
        w.volts.push_back(static_cast<float>(f(static_cast<double>(i) / rate)));
    }
    w.end = n;
    return w;
}

TEST(ViewHistory, KeepsTheNewestWholeBlocksAndShowsLostOnesAsGaps) {
    const Scale scale{10.0, 0.0};
    History h(2, 4);  // four blocks a window may use
    for (std::uint64_t r = 0; r < 10; ++r) {
        if (r == 7) continue;  // lost on the way
        h.Add(1, r, Block(r, 0).data());
        h.Add(2, r, Block(r, 5).data());
    }
    struct Case {
        const char* what;
        unsigned channel;
        std::uint64_t samples, end;
        std::uint64_t first;
        std::vector<std::size_t> runs;
        std::size_t count;
    };
    const Case cases[] = {
        {"inside one block", 1, 100, 9 * kBlock, 9 * kBlock - 100, {0}, 100},
        {"across the lost block", 1, 3 * kBlock, 9 * kBlock, 6 * kBlock, {0, kBlock}, 2 * kBlock},
        {"more than is held", 2, 40 * kBlock, 9 * kBlock, 5 * kBlock, {0, 2 * kBlock}, 3 * kBlock},
        {"a part of a block", 2, 250, 9 * kBlock - 100, 9 * kBlock - 350, {0}, 250},
        {"no such channel", 3, 100, 9 * kBlock, 9 * kBlock - 100, {}, 0},
    };
    SampleWindow w;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        h.Latest(c.channel, c.samples, c.end, &w);
        EXPECT_EQ(w.first, c.first);
        EXPECT_EQ(w.end, c.end);
        EXPECT_EQ(w.runs, c.runs);
        ASSERT_EQ(w.volts.size(), c.count);
        if (c.count == 0) continue;
        // The last sample is the one before end, as it was offered.
        const std::uint64_t s = c.end - 1;
        const float base = c.channel == 1 ? 0.0f : 5.0f;
        EXPECT_EQ(scale.Code(w.volts.back()),
                  scale.Code(base + static_cast<float>(s % 1000) / 1000.0f));
    }
}

TEST(ViewHistory, ALateBlockDoesNotReplaceANewerOne) {
    const Scale scale{10.0, 0.0};
    History h(1, 2);  // three slots: round 5 and round 2 share one
    h.Add(1, 5, Block(5, 1).data());
    h.Add(1, 2, Block(2, 0).data());
    SampleWindow w;
    h.Latest(1, kBlock, 6 * kBlock, &w);
    ASSERT_EQ(w.volts.size(), kBlock);
    EXPECT_EQ(scale.Code(w.volts[0]), scale.Code(1.0f + 0.5f));  // round 5's first sample
    // Round 2 is older than the ring holds at that end: not there.
    h.Latest(1, kBlock, 3 * kBlock, &w);
    EXPECT_TRUE(w.volts.empty());
}

TEST(ViewHistory, HoldsTheLongestWindowWithinItsBound) {
    EXPECT_EQ(History::BlocksFor(1'000) * kBlock, 10'000u);
    EXPECT_EQ(History::BlocksFor(10'000) * kBlock, 100'000u);
    EXPECT_GE(History::BlocksFor(100'000) * kBlock, History::kMaxSamples);
    EXPECT_LT(History::BlocksFor(100'000) * kBlock, History::kMaxSamples + kBlock);
}

double Sine(double t) {
    return 6.0 * std::sin(2 * kPi * 15.5 * t + 0.3);
}
double Square(double t) {
    return std::sin(2 * kPi * 2.5 * t) >= 0 ? 9.0 : -9.0;
}
double Ramp(double t) {
    const double c = 3.0 * t + 0.1;
    return 9.0 * (2 * (c - std::floor(c)) - 1);
}
double Dc(double) {
    return 1.25;
}
double Slow(double t) {
    return 9.0 * std::sin(2 * kPi * 0.5 * t);  // one period in 2 s
}
double Noise(double t) {
    // A fixed pseudo-random sequence, bell-ish, without a period.
    double s = 0;
    const auto i = static_cast<std::uint64_t>(std::llround(t * 10'000));
    for (std::uint64_t d = 1; d <= 4; ++d) {
        std::uint64_t x = (i * 4 + d) * 0x9E3779B97F4A7C15ULL;
        x ^= x >> 31;
        x *= 0xBF58476D1CE4E5B9ULL;
        x ^= x >> 29;
        s += static_cast<double>(x >> 11) / 9007199254740992.0;
    }
    return 2 * (s - 2);
}

TEST(ViewMeasure, AScopesFiguresForKnownSignals) {
    struct Case {
        const char* what;
        double (*f)(double);
        std::vector<std::size_t> lost;
        double min, max, mean, rms, hz;  // hz 0: not periodic
    };
    const double r2 = std::numbers::sqrt2, r3 = std::sqrt(3.0);
    const Case cases[] = {
        {"sine", Sine, {}, -6, 6, 0, 6 / r2, 15.5},
        {"sine with lost blocks", Sine, {3, 4, 17, 39}, -6, 6, 0, 6 / r2, 15.5},
        {"square", Square, {}, -9, 9, 0, 9, 2.5},
        {"ramp", Ramp, {}, -9, 9, 0, 9 / r3, 3},
        {"constant", Dc, {}, 1.25, 1.25, 1.25, 1.25, 0},
        {"a single period", Slow, {}, -9, 9, 0, 9 / r2, 0},
        {"noise", Noise, {}, -4, 4, 0, -1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const SampleWindow w = Signal(10'000, 20'000, c.f, c.lost);
        const Measures m = Measure(w, 10'000);
        EXPECT_EQ(m.samples, 20'000 - c.lost.size() * kBlock);
        if (c.f == Noise) {
            EXPECT_GE(m.min, -4);
            EXPECT_LE(m.max, 4);
        } else {
            EXPECT_NEAR(m.min, c.min, 0.01);
            EXPECT_NEAR(m.max, c.max, 0.01);
            EXPECT_NEAR(m.rms, c.rms, 0.02 * c.rms);
        }
        // Lost blocks take whole periods of the sine out only by chance.
        EXPECT_NEAR(m.mean, c.mean, c.lost.empty() ? 0.02 : 0.3);
        if (c.hz > 0)
            EXPECT_NEAR(m.frequencyHz, c.hz, 0.001 * c.hz);
        else
            EXPECT_EQ(m.frequencyHz, 0);
    }
    EXPECT_EQ(Measure(SampleWindow{}, 10'000).samples, 0u);
}

// The history measures in place what Measure gives for the copied window:
// every signal, lost blocks anywhere, windows that begin inside a block or
// reach past what the ring holds. Its frequency skips the blocks where the
// signal does not cross, so it must find the very same crossings.
TEST(ViewMeasure, TheHistoryInPlaceGivesWhatTheCopiedWindowGives) {
    const double rate = 10'000;
    struct Signal {
        const char* what;
        double (*f)(double);
    };
    const Signal signals[] = {{"sine", Sine},   {"square", Square}, {"ramp", Ramp},
                              {"constant", Dc}, {"slow", Slow},     {"noise", Noise}};
    const std::vector<std::uint64_t> lostSets[] = {{}, {0}, {3, 4, 17}, {38, 39}, {20}};
    for (const Signal& sig : signals) {
        for (const auto& lost : lostSets) {
            History h(1, 40);  // 20,000 samples
            const std::uint64_t rounds = 40;
            std::vector<float> block(kBlock);
            for (std::uint64_t r = 0; r < rounds; ++r) {
                if (std::find(lost.begin(), lost.end(), r) != lost.end()) continue;
                for (unsigned i = 0; i < kBlock; ++i)
                    block[i] =
                        static_cast<float>(sig.f(static_cast<double>(r * kBlock + i) / rate));
                h.Add(1, r, block.data());
            }
            for (const std::uint64_t want : {20'000u, 30'000u, 12'345u, 1'000u, 499u, 1u}) {
                SCOPED_TRACE(testing::Message()
                             << sig.what << ", " << lost.size() << " lost, window " << want);
                const std::uint64_t end = rounds * kBlock;
                SampleWindow w;
                h.Latest(1, want, end, &w);
                const Measures copied = Measure(w, rate);
                const Measures inPlace = h.Measure(1, want, end, rate);
                EXPECT_EQ(inPlace.samples, copied.samples);
                EXPECT_EQ(inPlace.runs, copied.runs);
                EXPECT_EQ(inPlace.end, copied.end);
                EXPECT_EQ(inPlace.min, copied.min);
                EXPECT_EQ(inPlace.max, copied.max);
                EXPECT_NEAR(inPlace.mean, copied.mean, 1e-9);
                EXPECT_NEAR(inPlace.rms, copied.rms, 1e-9);
                EXPECT_EQ(inPlace.frequencyHz, copied.frequencyHz);
            }
        }
    }
    EXPECT_EQ(History(1, 4).Measure(2, 1'000, 1'000, rate).samples, 0u);  // no such channel
}

TEST(ViewSpectrum, ASineShowsAtItsFrequencyAndRmsLevel) {
    struct Case {
        const char* what;
        double hz, amplitude, rate;
        std::size_t n;
    };
    const Case cases[] = {
        {"on a bin", 25 * 10'000.0 / 16'384, 6, 10'000, 16'384},
        {"between bins, zero-padded", 15.5, 6, 10'000, 20'000},
        {"near half the rate", 4'321, 0.5, 10'000, 5'000},
        {"small", 120, 0.01, 1'000, 3'000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SampleWindow w;
        w.runs = {0};
        for (std::size_t i = 0; i < c.n; ++i)
            w.volts.push_back(static_cast<float>(
                c.amplitude * std::sin(2 * kPi * c.hz * static_cast<double>(i) / c.rate + 1.0)));
        const Spectrum s = ComputeSpectrum(w, c.rate, 0, 1000);
        EXPECT_EQ(s.samples, c.n);
        EXPECT_NEAR(s.binHz, c.rate / static_cast<double>(s.fftSize), 1e-12);
        EXPECT_NEAR(s.peakHz, c.hz, s.binHz / 4);
        EXPECT_NEAR(s.peakDb, 20 * std::log10(c.amplitude / std::numbers::sqrt2), 0.25);
        EXPECT_NEAR(s.maxHz, c.rate / 2, 1.5 * s.binHz);
        ASSERT_LE(s.db.size(), 1000u);
        // The points keep the peak: each is the largest bin it covers.
        float top = -1000;
        for (const float d : s.db) top = std::max(top, d);
        EXPECT_NEAR(top, s.peakDb, 1.5);
    }
}

TEST(ViewSpectrum, DcSpanAndTheNewestRun) {
    SampleWindow w = Signal(1'000, 4'000, Dc, {5});  // runs of 2500 and 1000 samples
    Spectrum s = ComputeSpectrum(w, 1'000, 100, 4000);
    EXPECT_EQ(s.samples, 1'000u);  // after the gap only
    EXPECT_NEAR(s.db[0], 20 * std::log10(1.25), 0.01);
    EXPECT_NEAR(s.maxHz, 100, s.binHz);
    EXPECT_EQ(s.db.size(), static_cast<std::size_t>(std::floor(100 / s.binHz)) + 1);
    // Too few samples for a spectrum.
    w = Signal(1'000, 10, Dc);
    EXPECT_TRUE(ComputeSpectrum(w, 1'000, 0, 100).db.empty());
}

std::vector<acquire::Block> Sines(std::uint64_t rounds, unsigned channels) {
    std::vector<acquire::Block> v;
    for (std::uint64_t r = 0; r < rounds; ++r)
        for (unsigned c = 1; c <= channels; ++c) {
            acquire::Block b;
            b.channel = static_cast<std::uint16_t>(c);
            b.round = r;
            for (unsigned i = 0; i < kBlock; ++i)
                b.volts[i] = static_cast<float>(
                    c * std::sin(2 * kPi * 10.0 * static_cast<double>(r * kBlock + i) / 1000));
            v.push_back(b);
        }
    return v;
}

// The number after "key": in a JSON text, from pos on (NaN: none).
double Field(const std::string& json, const std::string& key, std::size_t pos = 0) {
    const std::size_t at = json.find("\"" + key + "\":", pos);
    if (at == std::string::npos) return std::nan("");
    return std::strtod(json.c_str() + at + key.size() + 3, nullptr);
}

Target Query(Params params) {
    return Target{"/api", std::move(params)};
}

TEST(ViewSamplesApi, AnswersForTheWindowAndRefusesWhatItCannot) {
    Feed feed(1'000, Scale{10.0, 0.0}, 4);
    const auto blocks = Sines(12, 4);
    feed.Offer(blocks.data(), blocks.size());
    ASSERT_TRUE(feed.WaitEnd(11 * kBlock, 10'000));
    const std::vector<unsigned> offered = {1, 2, 3};

    ApiAnswer a = MeasureAnswer(feed, offered, Query({{"window", "2"}, {"channels", "3,1,3"}}));
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_NE(a.body.find("\"channel\":3,\"samples\":2000,\"seconds\":2,\"runs\":1"),
              std::string::npos)
        << a.body;
    EXPECT_NEAR(Field(a.body, "freq_hz"), 10, 0.01) << a.body;
    EXPECT_EQ(a.body.find("\"channel\":3", a.body.find("\"channel\":1")), std::string::npos)
        << "a channel twice: " << a.body;

    a = SpectrumAnswer(feed, offered, Query({{"window", "5"}, {"channel", "2"}, {"width", "64"}}));
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_NE(a.body.find("\"samples\":5000"), std::string::npos) << a.body;
    EXPECT_NEAR(Field(a.body, "peak_hz"), 10, 0.05) << a.body;

    struct Bad {
        Params params;
        const char* says;
    };
    const Bad bad[] = {
        {{{"channels", "1"}}, "window is needed"},
        {{{"window", "0.05"}, {"channels", "1"}}, "0.1 to 10"},
        {{{"window", "nan"}, {"channels", "1"}}, "window is needed"},
        {{{"window", "1e999"}, {"channels", "1"}}, "window is needed"},
        {{{"window", " 1"}, {"channels", "1"}}, "window is needed"},
        {{{"window", "1e0"}, {"channels", "1"}}, "window is needed"},
        {{{"window", "1"}}, "channels is needed"},
        {{{"window", "1"}, {"channels", "4294967297"}}, "not offered"},
        {{{"window", "1"}, {"channels", "4"}}, "not offered"},
        {{{"window", "1"}, {"channels", "1,,2"}}, "numbers"},
        {{{"window", "1"}, {"channels", "+1"}}, "numbers"},
    };
    for (const Bad& b : bad) {
        a = MeasureAnswer(feed, offered, Query(b.params));
        EXPECT_EQ(a.status, 400) << b.says;
        EXPECT_NE(a.body.find(b.says), std::string::npos) << a.body;
    }
    const Bad badSpectrum[] = {
        {{{"window", "1"}, {"width", "64"}}, "channel is needed"},
        {{{"window", "1"}, {"channel", "0"}, {"width", "64"}}, "not offered"},
        {{{"window", "1"}, {"channel", "1"}}, "width must be"},
        {{{"window", "1"}, {"channel", "1"}, {"width", "15"}}, "width must be"},
        {{{"window", "1"}, {"channel", "1"}, {"width", "4001"}}, "width must be"},
        {{{"window", "1"}, {"channel", "1"}, {"width", "64"}, {"max_hz", "-5"}}, "max_hz"},
        {{{"window", "1"}, {"channel", "1"}, {"width", "64"}, {"max_hz", "inf"}}, "max_hz"},
        {{{"window", "1"}, {"channel", "1"}, {"width", "64"}, {"max_hz", "1e3"}}, "max_hz"},
    };
    for (const Bad& b : badSpectrum) {
        a = SpectrumAnswer(feed, offered, Query(b.params));
        EXPECT_EQ(a.status, 400) << b.says;
        EXPECT_NE(a.body.find(b.says), std::string::npos) << a.body;
    }
}

// Answers made within the reuse time are given again for the same query;
// new ones come at most kPerSecond a second, with 429 beyond.
TEST(ViewSamplesApi, AnswersAreReusedAndTheirCostBounded) {
    using std::chrono::milliseconds;
    AnswerLimit limit;
    const AnswerLimit::Clock::time_point t0{std::chrono::seconds(100)};
    unsigned made = 0;
    auto ask = [&](const std::string& query, int ms) {
        return limit.Get(query, t0 + milliseconds(ms), [&] {
            ++made;
            return ApiAnswer{200, "application/json", query + " #" + std::to_string(made)};
        });
    };
    struct Step {
        const char* query;
        int ms;
        int status;
        const char* body;  // "": not checked
    };
    const Step steps[] = {
        {"a", 0, 200, "a #1"},     {"b", 0, 200, "b #2"},
        {"c", 0, 200, "c #3"},     {"d", 0, 200, "d #4"},
        {"e", 0, 200, "e #5"},     {"f", 0, 200, "f #6"},
        {"g", 0, 200, "g #7"},     {"h", 0, 200, "h #8"},
        {"i", 0, 429, ""},                                   // a second's budget spent at once
        {"h", 100, 200, "h #8"},                             // a kept answer costs nothing
        {"i", 125, 200, "i #9"},                             // an eighth of a second earns one
        {"j", 125, 429, ""},       {"a", 249, 200, "a #1"},  // still fresh
        {"a", 250, 200, "a #10"},                            // too old to give again
        {"k", 1250, 200, "k #11"},
    };
    for (const Step& s : steps) {
        const ApiAnswer a = ask(s.query, s.ms);
        EXPECT_EQ(a.status, s.status) << s.query << " at " << s.ms << " ms";
        if (*s.body != '\0') {
            EXPECT_EQ(a.body, s.body) << s.query << " at " << s.ms << " ms";
        }
    }
    // Queries apart in their text are apart in their keys.
    EXPECT_NE(QueryKey(Target{"/api/spectrum", {{"a", "1&b=2"}}}),
              QueryKey(Target{"/api/spectrum", {{"a", "1"}, {"b", "2"}}}));
}

}  // namespace
}  // namespace korvat::view
