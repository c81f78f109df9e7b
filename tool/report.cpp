#include "tool/report.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>

#include "protocol/frame.h"
#include "tool/console.h"

namespace korvat::tool {

// A null out_ turns Update and Done into no-ops, so a redirected stream gets no carriage returns.
ProgressLine::ProgressLine(std::FILE* out) : out_(IsTerminal(out) ? out : nullptr) {}

void ProgressLine::Update(const acquire::Stats& s) {
    if (!out_) return;
    const double dt = s.elapsed - lastTime_;
    // The rate covers only the time since the previous call: 500 more frames in 0.5 s show as 1000
    // frames/s. No time passed gives 0 instead of a division by zero.
    const double fps = dt > 0 ? (s.frames - lastFrames_) / dt : 0;
    lastTime_ = s.elapsed;
    lastFrames_ = s.frames;
    std::fprintf(out_, "\r%7.1f s  %8.0f frames/s  %7.2f MB/s  lost %" PRIu64 "   ", s.elapsed, fps,
                 fps * frame::kDataFrameSize / 1e6, s.lost);
    // Without a newline the text could stay in the stream's buffer, so it is flushed by hand.
    std::fflush(out_);
    shown_ = true;
}

void ProgressLine::Done() {
    if (out_ && shown_) std::fputc('\n', out_);
    // Makes a second Done print nothing until Update shows a line again.
    shown_ = false;
}

namespace {
constexpr std::size_t kEpochsShown = 8;

void PrintEpochs(std::FILE* out, const acquire::Stats& s) {
    if (s.epochCount == 0) return;
    std::fprintf(out, "%" PRIu64 " %s (new runs of channel 1's packet count):\n", s.epochCount,
                 s.epochCount == 1 ? "epoch" : "epochs");
    for (std::size_t k = 0; k < s.epochs.size() && k < kEpochsShown; ++k) {
        const acquire::Epoch& e = s.epochs[k];
        // The system clock may tick more coarsely than a nanosecond, so the conversion has to be
        // an explicit cast.
        const auto at = std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(
                std::chrono::nanoseconds(e.hostTimeNs)));
        std::fprintf(out, "  from round %" PRIu64 ": count %" PRIu32 " -> %" PRIu32 ", %s, %s\n",
                     e.firstRound, e.countBefore, e.countAfter,
                     e.cause == acquire::EpochCause::kReconnect ? "reconnect" : "count jump",
                     IsoUtc(at).c_str());
    }
    if (s.epochCount > kEpochsShown)
        std::fprintf(out, "  ... and %" PRIu64 " more\n", s.epochCount - kEpochsShown);
}
}  // namespace

void PrintSummary(std::FILE* out, const acquire::Stats& s, const std::vector<unsigned>& channels,
                  double sampleRate, const std::vector<acquire::ChannelLabel>& labels) {
    const bool labelled = labels.size() == channels.size();
    std::fprintf(out, "%7s %8s %6s %10s %10s %10s%s\n", "channel", "frames", "lost", "min V",
                 "max V", "mean V", labelled ? "  name, physical values" : "");
    for (std::size_t k = 0; k < channels.size(); ++k) {
        const unsigned c = channels[k];
        const acquire::ChannelStats& cs = s.channel[c - 1];
        if (cs.frames == 0)
            std::fprintf(out, "%7u %8" PRIu64 " %6" PRIu64 " %10s %10s %10s", c, cs.frames, cs.lost,
                         "-", "-", "-");
        else
            std::fprintf(out, "%7u %8" PRIu64 " %6" PRIu64 " %10.4f %10.4f %10.4f", c, cs.frames,
                         cs.lost, cs.min, cs.max, cs.mean);
        if (labelled) {
            // Names and units passed the option's checks: plain text.
            const acquire::ChannelLabel& l = labels[k];
            std::fprintf(out, "  %s", l.name.empty() ? "-" : l.name.c_str());
            if (l.Scaled() && cs.frames > 0) {
                const double a = cs.min * l.scale + l.offset, b = cs.max * l.scale + l.offset;
                std::fprintf(out, ": %.6g to %.6g %s, mean %.6g", std::min(a, b), std::max(a, b),
                             l.unit.c_str(), cs.mean * l.scale + l.offset);
            } else if (l.Scaled()) {
                std::fprintf(out, ": in %s", l.unit.c_str());
            }
        }
        std::fprintf(out, "\n");
    }
    std::fprintf(out,
                 "%" PRIu64 " %s of 500 samples at %.0f S/s per channel (%.2f s); frames: %" PRIu64
                 " received, %" PRIu64 " lost",
                 s.rounds, s.rounds == 1 ? "round" : "rounds", sampleRate,
                 sampleRate > 0 ? s.rounds * 500.0 / sampleRate : 0.0, s.frames, s.lost);
    if (s.ch1Gaps) std::fprintf(out, ", %" PRIu64 " gaps in channel 1's packet count", s.ch1Gaps);
    if (s.duplicates) std::fprintf(out, ", %" PRIu64 " duplicates dropped", s.duplicates);
    if (s.overflow)
        std::fprintf(out, ", %" PRIu64 " dropped by the host (it could not keep up)", s.overflow);
    if (s.unplaced) std::fprintf(out, ", %" PRIu64 " before the first channel-1 frame", s.unplaced);
    if (s.late) std::fprintf(out, ", %" PRIu64 " late channel-1 frames dropped", s.late);
    if (s.unconfirmed)
        std::fprintf(out, ", %" PRIu64 " channel-1 frames with an unconfirmed count",
                     s.unconfirmed);
    std::fprintf(out, "\n");
    if (s.stalls)
        std::fprintf(out, "the board went silent %" PRIu64 " %s; %" PRIu64 " %s\n", s.stalls,
                     s.stalls == 1 ? "time" : "times", s.reconnects,
                     s.reconnects == 1 ? "reconnect" : "reconnects");
    if (s.arrivalOrder)
        std::fprintf(out,
                     "channel 1's packet count stepped by %" PRId64
                     ": rounds were placed by arrival order\n",
                     s.countStep);
    PrintEpochs(out, s);
    // A silent board makes the host's time run on without rounds: no note.
    if (s.stalls) return;
    // The packet count says how many rounds the board sent; the host's clock
    // and the rate say how many it should have. Far apart, the rate is wrong
    // or the stream died early.
    const double drift = std::abs(s.expectedByRate - static_cast<double>(s.rounds));
    if (s.rounds > 0 && drift > std::max(2.0, 0.1 * static_cast<double>(s.rounds)))
        std::fprintf(out,
                     "note: at %.0f S/s, %.2f s make about %.0f frames per channel, not %" PRIu64
                     " (is the rate right? --rate-hz sets it)\n",
                     sampleRate, s.elapsed, s.expectedByRate, s.rounds);
}

std::string IsoUtc(std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    const auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
    std::int64_t secs = ms / 1000;
    const int milli = static_cast<int>(ms % 1000);
    std::int64_t days = secs / 86400;
    const std::int64_t rem = secs % 86400;
    // Civil date from days since 1970-01-01 (proleptic Gregorian).
    days += 719468;
    // Days now count from 1 March of year 0, which puts the leap day at the end of a year. An era
    // is 400 years, always 146097 days. For 2024-05-01, day 739312 gives era 5 and doe 8827.
    const std::int64_t era = days / 146097;
    const std::int64_t doe = days - era * 146097;
    // Leap days are taken out before dividing by 365: (8827 - 6) / 365 is year 24 of the era.
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months count from March as 0, and five of them from there make 153 days. Day 61 of the year
    // gives mp 2, which is May, and d = 61 - 61 + 1 = 1.
    const std::int64_t mp = (5 * doy + 2) / 153;
    const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
    const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
    // January and February close the year that began the March before, so their calendar year is
    // one higher.
    const std::int64_t y = yoe + era * 400 + (m <= 2);
    char text[40];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", static_cast<int>(y),
                  static_cast<int>(m), static_cast<int>(d), static_cast<int>(rem / 3600),
                  static_cast<int>(rem / 60 % 60), static_cast<int>(rem % 60), milli);
    return text;
}

// Units are decimal and chosen before rounding, so 999999 prints as "1000 kB", not "1.0 MB".
std::string Bytes(double n) {
    char text[32];
    if (n >= 1e9)
        std::snprintf(text, sizeof text, "%.1f GB", n / 1e9);
    else if (n >= 1e6)
        std::snprintf(text, sizeof text, "%.1f MB", n / 1e6);
    else if (n >= 1e3)
        std::snprintf(text, sizeof text, "%.0f kB", n / 1e3);
    else
        std::snprintf(text, sizeof text, "%.0f B", n);
    return text;
}

}  // namespace korvat::tool
