// korvat.load: a recording read back by the files library's readers, the
// same ones the tool's replay and plot use, so both read a file alike.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "bindings.h"
#include "errors.h"
#include "files/columns_read.h"
#include "files/error.h"
#include "files/labels_read.h"
#include "files/recording_place.h"
#include "files/replay_read.h"
#include "files/segments.h"
#include "protocol/board.h"
#include "sim/replay.h"

namespace korvat::py {

namespace pyb = pybind11;
using namespace pybind11::literals;  // "name"_a

namespace {

constexpr unsigned kSamples = board::kSamplesPerBlock;

struct Segment {
    std::string path;
    std::shared_ptr<const sim::Replay> replay;
    files::RecordingLabels labels;
    files::RecordingRounds rounds;
    std::vector<double> time;  // an instrument group's common time
};

// The file's own per-round data, checked against the volts: a block the
// file calls lost is the one its volts lack.
files::RecordingRounds ReadRounds(const std::string& f, const std::string& group,
                                  const sim::Replay& r) {
    const std::vector<unsigned>& channels = r.Channels();
    files::RecordingRounds out = files::ReadRounds(
        f, group, {r.FirstRound(), r.Rounds(), channels.size(), r.StoredRounds()});
    for (std::size_t k = 0; k < out.round.size(); ++k)
        for (std::size_t c = 0; c < channels.size(); ++c) {
            const bool lost = out.lost[k * channels.size() + c] != 0;
            if (lost != (r.Block(out.round[k] - r.FirstRound(), channels[c]) == nullptr))
                throw files::Error(f + ": round " + std::to_string(out.round[k]) + " ch" +
                                   std::to_string(channels[c]) + " is " +
                                   (lost ? "lost" : "not lost") + " in dataset lost but " +
                                   (lost ? "has" : "lacks") + " its volts");
        }
    return out;
}

// A triggered capture's facts agree with its rows: they begin at
// first_sample_offset in their round, and hold the trigger sample.
void CheckWindow(const Segment& s) {
    const files::TriggerFacts& t = s.labels.trigger;
    const sim::Replay& r = *s.replay;
    const std::uint64_t first = r.FirstRound() * kSamples + r.WindowStart();
    if (!t.on) {
        if (r.WindowStart() != 0 || r.WindowRows() != r.Rounds() * kSamples)
            throw files::Error(s.path + " holds a part of a round but is no triggered capture");
        return;
    }
    if (static_cast<std::int64_t>(r.WindowStart()) != t.firstSampleOffset)
        throw files::Error(s.path + ": its rows begin at position " +
                           std::to_string(r.WindowStart()) + " of their round, not at its " +
                           "first_sample_offset " + std::to_string(t.firstSampleOffset));
    if (t.sample < first || t.sample - first >= r.WindowRows())
        throw files::Error(s.path + ": its trigger_sample " + std::to_string(t.sample) +
                           " is not among its rows");
}

// Every segment, checked to be of one run: the same channels, range, rate,
// labels and run id as the first.
std::vector<Segment> ReadSegments(const std::string& path, const std::string& group) {
    std::vector<Segment> out;
    // A board is a file of its own (CSV, a capture), or an HDF5 group.
    std::string g = group;
    const std::string named = files::BoardPath(path, &g);
    const std::vector<std::string> names = files::RecordingFiles(named);
    for (const std::string& f : names) {
        const bool hdf5 = files::IsHdf5(f);
        // A board that sent nothing for a segment's span (it had stalled)
        // has an empty group there: nothing of it to join.
        if (hdf5 && !g.empty() && names.size() > 1 && files::Hdf5Empty(f, g)) continue;
        Segment s{f, files::LoadReplay(f, -1, g, true), files::ReadLabels(f, g), {}, {}};
        s.rounds = ReadRounds(f, g, *s.replay);
        // The file's rows: whole rounds in a group, a window's own in a capture.
        const bool whole = hdf5 && !s.labels.trigger.on;
        s.time = files::ReadCommonTime(
            f, g, whole ? s.rounds.round.size() * kSamples : s.replay->WindowRows());
        CheckWindow(s);
        if (!out.empty() && (s.labels.trigger.on || out.front().labels.trigger.on)) {
            std::string why = path;
            why += " names several files, ";
            why += out.front().path;
            why += " and ";
            why += f;
            why += ", and a triggered capture is read one file at a time";
            throw files::Error(why);
        }
        if (!out.empty()) {
            const Segment& first = out.front();
            const auto other = [&](const std::string& what) {
                std::string why = f;
                why += " is of another run than ";
                why += first.path;
                why += " (";
                why += what;
                why += ")";
                return files::Error(why);
            };
            if (s.labels.runId != first.labels.runId)
                throw other("run_id " + (s.labels.runId.empty() ? "none" : s.labels.runId) +
                            ", not " + (first.labels.runId.empty() ? "none" : first.labels.runId));
            if (s.replay->Channels() != first.replay->Channels()) throw other("other channels");
            if (s.replay->RangeCode() != first.replay->RangeCode()) throw other("another range");
            if (s.replay->SampleRate() != first.replay->SampleRate()) throw other("another rate");
            if (s.labels.labels != first.labels.labels || s.labels.notes != first.labels.notes)
                throw other("other names, units or notes");
            // Joined end to end, each must begin where the one before ended.
            // (A CSV instrument's rows are placed in order, each file from 0.)
            const sim::Replay& last = *out.back().replay;
            if (!(s.labels.instrument && !hdf5) &&
                s.replay->FirstRound() != last.FirstRound() + last.Rounds())
                throw files::Error(f + " does not go on from " + out.back().path +
                                   " (its first round is " +
                                   std::to_string(s.replay->FirstRound()) + ", not " +
                                   std::to_string(last.FirstRound() + last.Rounds()) + ")");
        }
        out.push_back(std::move(s));
    }
    if (out.empty())
        throw files::Error(path + " group " + g + " holds no samples in any of its " +
                           std::to_string(names.size()) + " segments");
    return out;
}

pyb::dict Load(const std::string& path, const std::string& group) {
    std::vector<Segment> segs;
    try {
        const pyb::gil_scoped_release unlocked;
        segs = ReadSegments(path, group);
    } catch (const files::GroupNeeded& e) {
        const std::string last = "'board" + std::to_string(e.Boards()) + "'";
        Throw(Error::kBase, e.Path() + " holds " + std::to_string(e.Boards()) +
                                " boards: choose one with group='board1'" +
                                (e.Boards() > 1 ? " .. " + last : std::string()));
    } catch (const files::Error& e) {
        Throw(Error::kBase, e.what());
    } catch (const std::bad_alloc&) {
        Throw(Error::kBase, "cannot read " + path + ": not enough memory");
    }
    const sim::Replay& first = *segs.front().replay;
    const std::vector<unsigned>& channels = first.Channels();
    const std::size_t cols = channels.size();
    std::uint64_t rounds = 0, rows = 0;
    for (const Segment& s : segs) {
        rounds += s.replay->Rounds();
        rows += s.replay->WindowRows();
    }
    const auto samples = static_cast<pyb::ssize_t>(rows);
    pyb::array_t<float> volts({static_cast<pyb::ssize_t>(cols), samples});
    pyb::array_t<bool> missing(
        {static_cast<pyb::ssize_t>(rounds), static_cast<pyb::ssize_t>(cols)});
    {
        float* v = volts.mutable_data();
        bool* m = missing.mutable_data();
        const pyb::gil_scoped_release unlocked;
        const float nan = std::numeric_limits<float>::quiet_NaN();
        std::uint64_t at = 0, row = 0;  // the segment's first round and row in the whole
        for (const Segment& s : segs) {
            const sim::Replay& r = *s.replay;
            // A triggered window's rows of round k: from its start in the
            // first round, up to its end in the last.
            const std::uint64_t start = r.WindowStart(), end = start + r.WindowRows();
            for (std::uint64_t k = 0; k < r.Rounds(); ++k) {
                const std::uint64_t lo = std::max(k * kSamples, start),
                                    hi = std::min((k + 1) * kSamples, end);
                for (std::size_t c = 0; c < cols; ++c) {
                    float* out = v + c * static_cast<std::size_t>(samples) + row - start;
                    const std::int16_t* codes = r.Block(k, channels[c]);
                    m[(at + k) * cols + c] = codes == nullptr;
                    for (std::uint64_t i = lo; i < hi; ++i)
                        out[i] = codes
                                     ? sim::Replay::VoltsOf(codes[i - k * kSamples], r.RangeCode())
                                     : nan;
                }
            }
            at += r.Rounds();
            row += r.WindowRows();
        }
    }
    // Per round: the latest arrival among its blocks in seconds from the
    // start (as Board.read gives it), channel 1's count and mark; per row the
    // common time of an instrument's group. NaN and 0 where the file does not say.
    const files::RecordingLabels& l = segs.front().labels;
    const auto nRounds = static_cast<pyb::ssize_t>(rounds);
    const auto nCols = static_cast<pyb::ssize_t>(cols);
    pyb::array_t<double> times(nRounds);
    pyb::array_t<std::uint32_t> counts(nRounds), marks(nRounds);
    bool perRound = false, timed = false;
    for (const Segment& s : segs) {
        perRound = perRound || !s.rounds.round.empty();
        timed = timed || !s.time.empty();
    }
    pyb::object receiveNs = pyb::none(), commonTime = pyb::none();
    pyb::array_t<std::int64_t> ns;
    pyb::array_t<double> common;
    if (perRound) ns = pyb::array_t<std::int64_t>({nRounds, nCols});
    if (timed) common = pyb::array_t<double>(samples);
    {
        double* t = times.mutable_data();
        std::uint32_t* pc = counts.mutable_data();
        std::uint32_t* tm = marks.mutable_data();
        std::int64_t* block = perRound ? ns.mutable_data() : nullptr;
        double* ct = timed ? common.mutable_data() : nullptr;
        const pyb::gil_scoped_release unlocked;
        const double nan = std::numeric_limits<double>::quiet_NaN();
        std::fill(t, t + rounds, nan);
        std::fill(pc, pc + rounds, 0u);
        std::fill(tm, tm + rounds, 0u);
        if (block) std::fill(block, block + rounds * cols, std::int64_t{0});
        if (ct) std::fill(ct, ct + rows, nan);
        std::uint64_t at = 0, row = 0;
        for (const Segment& s : segs) {
            const files::RecordingRounds& r = s.rounds;
            // Placed by row where the file's rows run on (a CSV, a window).
            const bool byRow = r.round.empty() || s.labels.trigger.on;
            if (ct && byRow) std::copy(s.time.begin(), s.time.end(), ct + row);
            row += s.replay->WindowRows();
            for (std::size_t k = 0; k < r.round.size(); ++k) {
                const std::uint64_t out = at + (r.round[k] - s.replay->FirstRound());
                std::int64_t latest = 0;
                for (std::size_t c = 0; c < cols; ++c) {
                    const std::int64_t v = r.receiveTimeNs[k * cols + c];
                    block[out * cols + c] = v;
                    latest = std::max(latest, v);
                }
                if (latest > 0 && l.startTimeNs > 0)
                    t[out] = static_cast<double>(latest - l.startTimeNs) / 1e9;
                pc[out] = r.pkgCount[k];
                tm[out] = r.timerMark[k];
                if (ct && !byRow && !s.time.empty())
                    std::copy_n(s.time.data() + k * kSamples, kSamples, ct + out * kSamples);
            }
            at += s.replay->Rounds();
        }
    }
    if (perRound) receiveNs = ns;
    if (timed) commonTime = common;
    std::vector<std::string> names, units;
    std::vector<double> scales, offsets;
    for (std::size_t c = 0; c < l.labels.size(); ++c) {
        names.push_back(l.labels[c].name);
        units.push_back(l.labels[c].unit);
        scales.push_back(l.labels[c].scale);
        offsets.push_back(l.labels[c].offset);
    }
    std::vector<std::string> paths;
    paths.reserve(segs.size());
    for (const Segment& s : segs) paths.push_back(s.path);
    // A triggered capture: its facts, and where its window lies.
    pyb::object trigger = pyb::none();
    if (const files::TriggerFacts& tf = l.trigger; tf.on) {
        const std::uint64_t from = first.FirstRound() * kSamples + first.WindowStart();
        trigger = pyb::dict(
            "channel"_a = tf.channel, "edge"_a = tf.edge, "level"_a = tf.levelV,
            "hysteresis"_a = tf.hysteresisV, "pre"_a = tf.preSeconds, "sample"_a = tf.sample,
            "time_ns"_a = tf.timeNs, "pre_samples"_a = tf.sample - from,
            "first_block"_a = first.FirstRound(), "first_sample_offset"_a = first.WindowStart());
    }
    return pyb::dict("volts"_a = volts, "missing"_a = missing, "channels"_a = channels,
                     "rate"_a = first.SampleRate(), "range"_a = first.RangeCode(),
                     "start_time_ns"_a = l.startTimeNs, "run_id"_a = l.runId, "names"_a = names,
                     "units"_a = units, "scales"_a = scales, "offsets"_a = offsets,
                     "notes"_a = l.notes, "files"_a = paths, "receive_times"_a = times,
                     "packet_counts"_a = counts, "timer_marks"_a = marks,
                     "receive_time_ns"_a = receiveNs, "time"_a = commonTime, "trigger"_a = trigger,
                     "board_address"_a = l.boardAddress.empty()
                                             ? pyb::object(pyb::none())
                                             : pyb::object(pyb::str(l.boardAddress)),
                     "time_origin_ns"_a = l.instrument && l.timeOriginNs != 0
                                              ? pyb::object(pyb::int_(l.timeOriginNs))
                                              : pyb::object(pyb::none()));
}

}  // namespace

void BindLoad(pyb::module_& m) {
    m.def("load", &Load, "path"_a, "group"_a = "",
          "A recording read back from a CSV or HDF5 file, or the segments of a split run; "
          "group: one board of an instrument file (\"board1\", ...).");
}

}  // namespace korvat::py
