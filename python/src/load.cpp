// korvat.load: a recording read back by the files library's readers, the
// same ones the tool's replay and plot use, so both read a file alike.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "bindings.h"
#include "errors.h"
#include "files/error.h"
#include "files/labels_read.h"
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
};

// Every segment, checked to be of one run: the same channels, range, rate,
// labels and run id as the first.
std::vector<Segment> ReadSegments(const std::string& path) {
    std::vector<Segment> out;
    for (const std::string& f : files::RecordingFiles(path)) {
        Segment s{f, files::LoadReplay(f, -1), files::ReadLabels(f)};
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
            const sim::Replay& last = *out.back().replay;
            if (s.replay->FirstRound() != last.FirstRound() + last.Rounds())
                throw files::Error(f + " does not go on from " + out.back().path +
                                   " (its first round is " +
                                   std::to_string(s.replay->FirstRound()) + ", not " +
                                   std::to_string(last.FirstRound() + last.Rounds()) + ")");
        }
        out.push_back(std::move(s));
    }
    return out;
}

pyb::dict Load(const std::string& path) {
    std::vector<Segment> segs;
    try {
        const pyb::gil_scoped_release unlocked;
        segs = ReadSegments(path);
    } catch (const files::Error& e) {
        Throw(Error::kBase, e.what());
    } catch (const std::bad_alloc&) {
        Throw(Error::kBase, "cannot read " + path + ": not enough memory");
    }
    const sim::Replay& first = *segs.front().replay;
    const std::vector<unsigned>& channels = first.Channels();
    const std::size_t cols = channels.size();
    std::uint64_t rounds = 0;
    for (const Segment& s : segs) rounds += s.replay->Rounds();
    const auto samples = static_cast<pyb::ssize_t>(rounds * kSamples);
    pyb::array_t<float> volts({static_cast<pyb::ssize_t>(cols), samples});
    pyb::array_t<bool> missing(
        {static_cast<pyb::ssize_t>(rounds), static_cast<pyb::ssize_t>(cols)});
    {
        float* v = volts.mutable_data();
        bool* m = missing.mutable_data();
        const pyb::gil_scoped_release unlocked;
        const float nan = std::numeric_limits<float>::quiet_NaN();
        std::uint64_t at = 0;  // the segment's first round in the whole
        for (const Segment& s : segs) {
            const sim::Replay& r = *s.replay;
            for (std::uint64_t k = 0; k < r.Rounds(); ++k)
                for (std::size_t c = 0; c < cols; ++c) {
                    float* out = v + c * static_cast<std::size_t>(samples) + (at + k) * kSamples;
                    const std::int16_t* codes = r.Block(k, channels[c]);
                    m[(at + k) * cols + c] = codes == nullptr;
                    for (unsigned i = 0; i < kSamples; ++i)
                        out[i] = codes ? sim::Replay::VoltsOf(codes[i], r.RangeCode()) : nan;
                }
            at += r.Rounds();
        }
    }
    const files::RecordingLabels& l = segs.front().labels;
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
    return pyb::dict("volts"_a = volts, "missing"_a = missing, "channels"_a = channels,
                     "rate"_a = first.SampleRate(), "range"_a = first.RangeCode(),
                     "start_time_ns"_a = l.startTimeNs, "run_id"_a = l.runId, "names"_a = names,
                     "units"_a = units, "scales"_a = scales, "offsets"_a = offsets,
                     "notes"_a = l.notes, "files"_a = paths);
}

}  // namespace

void BindLoad(pyb::module_& m) {
    m.def("load", &Load, "path"_a,
          "A recording read back from a CSV or HDF5 file, or the segments of a split run.");
}

}  // namespace korvat::py
