// The acquisition library's trigger detector, for the package's captures:
// the Python side gathers the blocks around the events this one finds.
#include "acquire/trigger.h"

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <cmath>
#include <string>
#include <vector>

#include "acquire/session.h"
#include "bindings.h"
#include "errors.h"

namespace korvat::py {

namespace pyb = pybind11;
using namespace pybind11::literals;  // "name"_a

namespace {

acquire::TriggerSpec SpecOf(const std::string& edge, double level, double hysteresis,
                            std::uint64_t pre, std::uint64_t capture, std::uint64_t holdoff) {
    acquire::TriggerSpec s;
    if (!acquire::ParseEdge(edge, &s.edge))
        Throw(Error::kParameter,
              "trigger edge must be rising, falling or either, not '" + edge + "'");
    if (!std::isfinite(level) || !std::isfinite(hysteresis) || hysteresis < 0)
        Throw(Error::kParameter, "trigger level and hysteresis must be finite, hysteresis >= 0");
    s.level = level;
    s.hysteresis = hysteresis;
    s.preSamples = pre;
    s.captureSamples = capture;
    s.holdoffSamples = holdoff;
    return s;
}

// One channel's samples in, the events' sample indices out.
class Detector {
  public:
    explicit Detector(const acquire::TriggerSpec& spec) : d_(spec) {}

    // volts None: the block was lost.
    std::vector<std::uint64_t> Feed(std::uint64_t first, const pyb::object& volts) {
        std::vector<std::uint64_t> events;
        if (volts.is_none()) {
            d_.Lose(first, acquire::kSamplesPerBlock);
            return events;
        }
        const auto v =
            pyb::array_t<float, pyb::array::c_style | pyb::array::forcecast>::ensure(volts);
        if (!v || v.ndim() != 1) Throw(Error::kParameter, "volts must be one row of samples");
        d_.Scan(first, v.data(), static_cast<std::size_t>(v.shape(0)), 1,
                [&](std::uint64_t sample) { events.push_back(sample); });
        return events;
    }
    std::uint64_t Suppressed() const { return d_.Suppressed(); }

  private:
    acquire::TriggerDetector d_;
};

}  // namespace

void BindTrigger(pyb::module_& m) {
    pyb::class_<Detector>(m, "TriggerDetector")
        .def(pyb::init([](const std::string& edge, double level, double hysteresis,
                          std::uint64_t pre, std::uint64_t capture, std::uint64_t holdoff) {
                 return Detector(SpecOf(edge, level, hysteresis, pre, capture, holdoff));
             }),
             "edge"_a, "level"_a, "hysteresis"_a, "pre"_a, "capture"_a, "holdoff"_a)
        .def("feed", &Detector::Feed, "first"_a, "volts"_a)
        .def_property_readonly("suppressed", &Detector::Suppressed);
}

}  // namespace korvat::py
