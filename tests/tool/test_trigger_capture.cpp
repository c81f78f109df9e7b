// Triggered captures on hand-made placed rounds: the window's rows exactly,
// its time 0, its facts, lost blocks inside it, repeats with overlapping
// windows, the end of a run cutting a capture short, and the time-out.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tool/args.h"
#include "tool/trigger_capture.h"

namespace korvat::test {
namespace {

namespace fs = std::filesystem;
using acquire::Edge;
using tool::CaptureSetup;
using tool::TriggerCapture;

constexpr double kRate = 10000;
constexpr std::uint64_t kRound = 500;

// Rounds of two columns: column 0 (channel 5, written) holds each sample's
// index in the run, column 1 (channel 9, the trigger) what the test says.
class Rounds {
  public:
    explicit Rounds(std::function<float(std::uint64_t)> trigger) : trigger_(std::move(trigger)) {}
    // Rounds [from, to), channel 5's block missing in `lost5`, channel 9's in `lost9`.
    void Feed(TriggerCapture& c, std::uint64_t from, std::uint64_t to,
              const std::vector<std::uint64_t>& lost5 = {},
              const std::vector<std::uint64_t>& lost9 = {}) {
        const auto has = [](const std::vector<std::uint64_t>& v, std::uint64_t r) {
            return std::find(v.begin(), v.end(), r) != v.end();
        };
        for (std::uint64_t r = from; r < to && !c.Done(); ++r) {
            for (std::uint64_t s = 0; s < kRound; ++s) {
                const std::uint64_t i = r * kRound + s;
                values_[2 * s] = has(lost5, r) ? NAN : static_cast<float>(i);
                values_[2 * s + 1] = has(lost9, r) ? NAN : trigger_(i);
            }
            acquire::Rows rows;
            rows.round = r;
            rows.columns = 2;
            rows.values = values_.data();
            rows.missingMask = (has(lost5, r) ? 1u : 0u) | (has(lost9, r) ? 2u : 0u);
            rows.receiveTimeNs = times_;
            rows.haveCount = true;
            rows.pkgCnt = static_cast<std::uint32_t>(r);
            c.Add(rows, [] { return std::vector<acquire::Epoch>{}; });
        }
    }

  private:
    std::function<float(std::uint64_t)> trigger_;
    std::vector<float> values_ = std::vector<float>(2 * kRound);
    std::int64_t times_[2] = {1, 1};
};

// Low, with a rise at each of the samples given (back low 50 samples later).
std::function<float(std::uint64_t)> RisesAt(std::vector<std::uint64_t> at) {
    return [at](std::uint64_t i) {
        for (std::uint64_t a : at)
            if (i >= a && i < a + 50) return 1.f;
        return -1.f;
    };
}

struct Csv {
    std::map<std::string, std::string> meta;
    std::vector<std::string> header;
    std::vector<std::vector<std::string>> rows;
};

std::vector<std::string> Cells(const std::string& line) {
    std::vector<std::string> out;
    std::stringstream in(line);
    std::string cell;
    while (std::getline(in, cell, ',')) out.push_back(cell);
    if (!line.empty() && line.back() == ',') out.emplace_back();
    return out;
}

Csv ReadCsv(const std::string& path) {
    Csv csv;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("# ", 0) == 0) {
            const std::size_t colon = line.find(": ");
            csv.meta[line.substr(2, colon - 2)] = line.substr(colon + 2);
        } else if (csv.header.empty()) {
            csv.header = Cells(line);
        } else {
            csv.rows.push_back(Cells(line));
        }
    }
    return csv;
}

class TriggerCaptureTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ =
            fs::temp_directory_path() /
            ("korvat_trigger_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
             "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        info_.channels = {5};
        info_.sampleRate = kRate;
        info_.startTimeNs = 1'000'000'000'000;
    }
    void TearDown() override { fs::remove_all(dir_); }

    CaptureSetup Window(std::uint64_t pre, std::uint64_t post, std::uint64_t holdoff = 0) {
        CaptureSetup s;
        s.files.target = (dir_ / "event.csv").string();
        s.spec.channel = 9;
        s.spec.edge = Edge::kRising;
        s.spec.level = 0;
        s.spec.preSamples = pre;
        s.spec.captureSamples = post;
        s.spec.holdoffSamples = holdoff;
        s.preSeconds = static_cast<double>(pre) / kRate;
        s.triggerColumn = 1;
        s.written = {0};
        return s;
    }
    std::string File(const std::string& name) const { return (dir_ / name).string(); }
    std::vector<std::string> Names() const {
        std::vector<std::string> n;
        for (const auto& e : fs::directory_iterator(dir_)) n.push_back(e.path().filename());
        std::sort(n.begin(), n.end());
        return n;
    }

    fs::path dir_;
    files::RecordingInfo info_;
};

// Every row of a window: channel 5 holds the sample's index, the time is
// (index - trigger) / rate; lost: indices whose cell is empty.
void ExpectWindow(const Csv& csv, std::uint64_t trigger, std::uint64_t pre, std::uint64_t post,
                  const std::function<bool(std::uint64_t)>& lost = {}) {
    ASSERT_EQ(csv.rows.size(), pre + post);
    for (std::size_t k = 0; k < csv.rows.size(); ++k) {
        const std::uint64_t index = trigger - pre + k;
        const auto& row = csv.rows[k];
        ASSERT_EQ(row.size(), 2u) << "row " << k;
        const double t = std::stod(row[0]);
        ASSERT_EQ(t, (static_cast<double>(index) - static_cast<double>(trigger)) / kRate)
            << "row " << k;
        if (lost && lost(index))
            ASSERT_EQ(row[1], "") << "row " << k;
        else
            ASSERT_EQ(row[1], std::to_string(index)) << "row " << k;
    }
}

struct WindowCase {
    const char* name;
    std::uint64_t rise, pre, post;
};

class WindowPlacement : public TriggerCaptureTest,
                        public ::testing::WithParamInterface<WindowCase> {};

TEST_P(WindowPlacement, RowsTimeAndFacts) {
    const WindowCase& c = GetParam();
    TriggerCapture capture(Window(c.pre, c.post), info_);
    Rounds(RisesAt({c.rise})).Feed(capture, 0, 20);
    capture.Finish();
    ASSERT_EQ(capture.Files(), 1u);
    ASSERT_EQ(capture.Events().size(), 1u);
    EXPECT_EQ(capture.Events()[0].sample, c.rise);
    const Csv csv = ReadCsv(File("event.csv"));
    ExpectWindow(csv, c.rise, c.pre, c.post);
    EXPECT_EQ(csv.meta.at("trigger_sample"), std::to_string(c.rise));
    EXPECT_EQ(csv.meta.at("trigger_channel"), "9");
    EXPECT_EQ(csv.meta.at("trigger_edge"), "rising");
    EXPECT_EQ(csv.meta.at("first_sample_offset"), std::to_string((c.rise - c.pre) % kRound));
    EXPECT_EQ(csv.meta.at("trigger_time_ns"),
              std::to_string(info_.startTimeNs + static_cast<std::int64_t>(c.rise) * 100'000));
    EXPECT_EQ(csv.header, (std::vector<std::string>{"time [s]", "ch5 [V]"}));
}

INSTANTIATE_TEST_SUITE_P(Capture, WindowPlacement,
                         ::testing::Values(WindowCase{"inside_rounds", 2345, 700, 300},
                                           WindowCase{"trigger_first_of_a_round", 2500, 120, 80},
                                           WindowCase{"trigger_last_of_a_round", 2499, 120, 80},
                                           WindowCase{"window_on_round_edges", 2200, 200, 300},
                                           WindowCase{"no_pre_window", 1800, 0, 1},
                                           WindowCase{"window_of_many_rounds", 3000, 1700, 1600}),
                         [](const ::testing::TestParamInfo<WindowCase>& i) {
                             return std::string(i.param.name);
                         });

TEST_F(TriggerCaptureTest, LostBlocksInsideTheWindowAreGaps) {
    TriggerCapture capture(Window(700, 800), info_);
    // Channel 5's rounds 3 and 5 lost: rows 1500-1999 and 2500-2999 empty.
    Rounds(RisesAt({2345})).Feed(capture, 0, 20, {3, 5});
    capture.Finish();
    ASSERT_EQ(capture.Files(), 1u);
    ExpectWindow(ReadCsv(File("event.csv")), 2345, 700, 800, [](std::uint64_t i) {
        return (i >= 1500 && i < 2000) || (i >= 2500 && i < 3000);
    });
}

TEST_F(TriggerCaptureTest, ALostTriggerBlockBeforeTheRiseHidesIt) {
    // The trigger channel's round 4 lost, the rise at 2100 in it: not placed
    // at round 5's first sample, high as it is; the next rise fires.
    TriggerCapture capture(Window(100, 100), info_);
    Rounds([](std::uint64_t i) {
        return (i >= 2100 && i < 3000) || i >= 4000 ? 1.f : -1.f;
    }).Feed(capture, 0, 20, {}, {4});
    capture.Finish();
    ASSERT_EQ(capture.Events().size(), 1u);
    EXPECT_EQ(capture.Events()[0].sample, 4000u);
}

TEST_F(TriggerCaptureTest, RepeatsWithOverlappingWindowsEachCompleteInNumberedFiles) {
    CaptureSetup s = Window(800, 200);
    s.repeat = 2;
    s.numbered = true;
    TriggerCapture capture(s, info_);
    // Windows [200, 1200) and [500, 1500) overlap; the rise at 1100 comes
    // during the first capture and fires nothing.
    Rounds(RisesAt({1000, 1100, 1300, 2000})).Feed(capture, 0, 20);
    capture.Finish();
    EXPECT_TRUE(capture.Done());
    EXPECT_EQ(Names(), (std::vector<std::string>{"event.0001.csv", "event.0002.csv"}));
    ExpectWindow(ReadCsv(File("event.0001.csv")), 1000, 800, 200);
    ExpectWindow(ReadCsv(File("event.0002.csv")), 1300, 800, 200);
    EXPECT_EQ(capture.Suppressed(), 1u);
}

TEST_F(TriggerCaptureTest, HoldoffSkipsTheRisesAfterEachCapture) {
    CaptureSetup s = Window(100, 200, 400);  // quiet from 1000 to 1599
    s.repeat = 0;
    s.numbered = true;
    TriggerCapture capture(s, info_);
    Rounds(RisesAt({1000, 1300, 1500, 1700, 1800, 2500})).Feed(capture, 0, 20);
    capture.Finish();
    std::vector<std::uint64_t> events;
    for (const auto& e : capture.Events()) events.push_back(e.sample);
    // 1700 fires; quiet then to 2299, so 1800 is suppressed too.
    EXPECT_EQ(events, (std::vector<std::uint64_t>{1000, 1700, 2500}));
    EXPECT_EQ(capture.Suppressed(), 3u);
    EXPECT_EQ(capture.Files(), 3u);
}

TEST_F(TriggerCaptureTest, TheEndOfTheRunCutsACaptureShortAndLeavesNoFile) {
    TriggerCapture capture(Window(100, 2000), info_);
    Rounds(RisesAt({1000})).Feed(capture, 0, 4);  // to sample 1999 of 2999
    capture.Finish();
    EXPECT_TRUE(capture.CutShort());
    EXPECT_EQ(capture.Files(), 0u);
    EXPECT_TRUE(Names().empty());
}

TEST_F(TriggerCaptureTest, TimesOutThatLongAfterArming) {
    CaptureSetup s = Window(1000, 100);
    s.timeoutSamples = 2000;
    TriggerCapture capture(s, info_);
    Rounds rounds(RisesAt({}));
    rounds.Feed(capture, 0, 5);  // to 2499: armed from 1000, not yet 2000 samples
    EXPECT_FALSE(capture.TimedOut());
    rounds.Feed(capture, 5, 6);
    EXPECT_TRUE(capture.TimedOut());
    EXPECT_TRUE(capture.Done());
    EXPECT_TRUE(Names().empty());
}

TEST_F(TriggerCaptureTest, ARunJoinedLateFillsItsWindowFirst) {
    // A stream joined at round 10 (sample 5000): the rise at 5050 comes
    // before 100 samples of it have passed; the one at 6000 fires.
    TriggerCapture capture(Window(100, 100), info_);
    Rounds(RisesAt({5050, 6000})).Feed(capture, 10, 20);
    capture.Finish();
    ASSERT_EQ(capture.Events().size(), 1u);
    EXPECT_EQ(capture.Events()[0].sample, 6000u);
    ExpectWindow(ReadCsv(File("event.csv")), 6000, 100, 100);
}

TEST_F(TriggerCaptureTest, AFollowerCapturesTheWindowsAskedForWhetherTheirRowsCameOrNot) {
    CaptureSetup s = Window(700, 300);
    s.repeat = 0;
    s.numbered = true;
    s.follower = true;
    s.marginRounds = 4;  // history: rounds 3-10 once round 10 came
    TriggerCapture capture(s, info_);
    Rounds rounds(RisesAt({1000, 2000}));  // its own trigger channel fires nothing
    rounds.Feed(capture, 0, 11);
    EXPECT_TRUE(capture.Events().empty());
    capture.Follow(300);   // would begin before the run: skipped
    capture.Follow(4100);  // [3400, 4400): its rows came, in the history
    capture.Follow(1200);  // [500, 1500): its rounds have left the history
    capture.Follow(5300);  // [4600, 5600): round 11 is still to come
    EXPECT_TRUE(capture.Busy());
    rounds.Feed(capture, 11, 13);
    EXPECT_FALSE(capture.Busy());
    capture.Finish();
    std::vector<std::uint64_t> events;
    for (const auto& e : capture.Events()) events.push_back(e.sample);
    EXPECT_EQ(events, (std::vector<std::uint64_t>{4100, 5300}));
    EXPECT_EQ(capture.Skipped(), 2u);
    EXPECT_EQ(Names(), (std::vector<std::string>{"event.0001.csv", "event.0002.csv"}));
    ExpectWindow(ReadCsv(File("event.0001.csv")), 4100, 700, 300);
    ExpectWindow(ReadCsv(File("event.0002.csv")), 5300, 700, 300);
}

TEST_F(TriggerCaptureTest, APreWindowBeyondTheMemoryBoundIsRefused) {
    CaptureSetup s = Window(600ull * 100000, 100);
    s.written.assign(32, 0);
    EXPECT_THROW(TriggerCapture(s, info_), tool::UsageError);
}

}  // namespace
}  // namespace korvat::test
