// The labels of an HDF5 recording: layout 3's attributes channel_names,
// channel_units, channel_scales, channel_offsets and notes beside channels.
#include <hdf5.h>

#include <utility>

#include "files/error.h"
#include "files/hdf5_handle.h"
#include "files/hdf5_place.h"
#include "files/labels_read.h"
#include "protocol/board.h"

namespace korvat::files {

namespace {

class Attributes {
  public:
    explicit Attributes(const Hdf5Place& place) : place_(place), path_(place.Name()) {}

    bool Has(const char* name) const { return H5Aexists(place_.Holder(name), name) > 0; }

    Error Bad(const char* name, const std::string& what) const {
        return Error(path_ + ": attribute " + name + " " + what);
    }

    // Its number of values, at most max; throws beyond it.
    hssize_t Count(const H5Handle& a, const char* name, hssize_t max) const {
        const H5Handle space(H5Aget_space(a.Get()));
        const hssize_t n = space ? H5Sget_simple_extent_npoints(space.Get()) : -1;
        if (n < 0 || n > max) throw Bad(name, "holds more values than it can");
        return n;
    }

    std::vector<double> Numbers(const char* name, hssize_t max) const {
        const H5Handle a(H5Aopen(place_.Holder(name), name, H5P_DEFAULT));
        if (!a) throw Bad(name, "cannot be read");
        std::vector<double> v(static_cast<std::size_t>(Count(a, name, max)));
        const H5Handle type(H5Aget_type(a.Get()));
        const H5T_class_t cls = type ? H5Tget_class(type.Get()) : H5T_NO_CLASS;
        if ((cls != H5T_FLOAT && cls != H5T_INTEGER) ||
            (!v.empty() && H5Aread(a.Get(), H5T_NATIVE_DOUBLE, v.data()) < 0))
            throw Bad(name, "is not numbers");
        return v;
    }

    bool VariableText(const char* name) const {
        const H5Handle a(H5Aopen(place_.Holder(name), name, H5P_DEFAULT));
        const H5Handle type(a ? H5Aget_type(a.Get()) : H5I_INVALID_HID);
        return type && H5Tis_variable_str(type.Get()) > 0;
    }

    std::vector<std::int64_t> Integers(const char* name) const {
        const H5Handle a(H5Aopen(place_.Holder(name), name, H5P_DEFAULT));
        if (!a) throw Bad(name, "cannot be read");
        std::vector<std::int64_t> v(static_cast<std::size_t>(Count(a, name, 1)));
        const H5Handle type(H5Aget_type(a.Get()));
        if (!type || H5Tget_class(type.Get()) != H5T_INTEGER ||
            (!v.empty() && H5Aread(a.Get(), H5T_NATIVE_INT64, v.data()) < 0))
            throw Bad(name, "is not a whole number");
        return v;
    }

    std::vector<std::string> Texts(const char* name, hssize_t max) const {
        const H5Handle a(H5Aopen(place_.Holder(name), name, H5P_DEFAULT));
        if (!a) throw Bad(name, "cannot be read");
        std::vector<char*> texts(static_cast<std::size_t>(Count(a, name, max)));
        const H5Handle type(H5Aget_type(a.Get()));
        const H5Handle mem(H5Tcopy(H5T_C_S1));
        if (!type || !mem || H5Tis_variable_str(type.Get()) <= 0 ||
            H5Tset_size(mem.Get(), H5T_VARIABLE) < 0 || H5Tset_cset(mem.Get(), H5T_CSET_UTF8) < 0 ||
            (!texts.empty() && H5Aread(a.Get(), mem.Get(), texts.data()) < 0))
            throw Bad(name, "is not variable-length strings");
        std::vector<std::string> out;
        for (char* t : texts) {
            out.emplace_back(t ? t : "");
            H5free_memory(t);
        }
        return out;
    }

  private:
    const Hdf5Place& place_;
    const std::string& path_;
};

// A triggered capture's attributes, which come together.
void ReadTrigger(const Attributes& at, const std::string& name, TriggerFacts* t) {
    const char* const keys[] = {"trigger_channel",      "trigger_edge",       "trigger_level_v",
                                "trigger_hysteresis_v", "pre_trigger_s",      "trigger_sample",
                                "trigger_time_ns",      "first_sample_offset"};
    int present = 0;
    for (const char* k : keys) present += at.Has(k) ? 1 : 0;
    if (present == 0) return;
    if (present != 8)
        throw Error(name +
                    ": a triggered capture's attributes (trigger_channel ... "
                    "first_sample_offset) come together");
    auto one = [&](const char* key) {
        const std::vector<std::int64_t> v = at.Integers(key);
        if (v.size() != 1) throw at.Bad(key, "is not one whole number");
        return v[0];
    };
    auto number = [&](const char* key) {
        const std::vector<double> v = at.Numbers(key, 1);
        if (v.size() != 1) throw at.Bad(key, "is not one number");
        return v[0];
    };
    const std::int64_t channel = one("trigger_channel"), sample = one("trigger_sample");
    t->channel = channel >= 1 && channel <= 32 ? static_cast<unsigned>(channel) : 0;
    const std::vector<std::string> edge = at.Texts("trigger_edge", 1);
    t->edge = edge.size() == 1 ? edge[0] : "";
    t->levelV = number("trigger_level_v");
    t->hysteresisV = number("trigger_hysteresis_v");
    t->preSeconds = number("pre_trigger_s");
    if (sample < 0) throw at.Bad("trigger_sample", "is negative");
    t->sample = static_cast<std::uint64_t>(sample);
    t->timeNs = one("trigger_time_ns");
    t->firstSampleOffset = one("first_sample_offset");
    t->on = true;
    if (const std::string p = TriggerProblem(*t); !p.empty()) throw Error(name + ": " + p);
}

// A text attribute written as one variable-length string (older layouts
// wrote fixed-length ones, which say nothing here), checked by problem.
template <typename Problem>
void OneText(const Attributes& at, const char* key, Problem problem, std::string* out) {
    if (!at.Has(key) || !at.VariableText(key)) return;
    const auto v = at.Texts(key, 1);
    if (v.size() != 1) return;
    if (std::string p = problem(v[0]); !p.empty()) throw at.Bad(key, p);
    *out = v[0];
}

// An integer attribute that holds one value, where there is one.
void OneInteger(const Attributes& at, const char* key, std::int64_t* out) {
    if (!at.Has(key)) return;
    const auto v = at.Integers(key);
    if (v.size() == 1) *out = v[0];
}

}  // namespace

RecordingLabels ReadHdf5Labels(const std::string& path, const std::string& group) {
    const Hdf5Place place(path, group);
    const Attributes at(place);
    const auto most = static_cast<hssize_t>(board::kChannels);
    RecordingLabels out;
    if (H5Aexists(place.Data(), "channels") <= 0)
        throw Error(place.Name() + " is not a korvat recording (no channels)");
    for (double c : at.Numbers("channels", most)) {
        if (!(c >= 1 && c <= board::kChannels)) throw at.Bad("channels", "holds no channel");
        out.channels.push_back(static_cast<unsigned>(c));
    }
    const std::size_t n = out.channels.size();
    // Layout 2 wrote fixed-length strings; it has no run id to compare then.
    OneText(at, "run_id", RunIdProblem, &out.runId);
    OneInteger(at, "start_time_ns", &out.startTimeNs);
    if (at.Has("notes")) {
        out.notes = at.Texts("notes", static_cast<hssize_t>(acquire::kMaxNotes));
        if (const std::string p = acquire::NotesProblem(out.notes); !p.empty())
            throw at.Bad("notes", p);
    }
    ReadTrigger(at, place.Name(), &out.trigger);
    if (place.Grouped()) {
        out.instrument = true;
        OneText(at, "board", AddressProblem, &out.boardAddress);
        OneInteger(at, "time_origin_ns", &out.timeOriginNs);
    }
    const char* const keys[] = {"channel_names", "channel_units", "channel_scales",
                                "channel_offsets"};
    int present = 0;
    for (const char* k : keys) present += at.Has(k) ? 1 : 0;
    if (present == 0) return out;
    if (present != 4) throw Error(place.Name() + ": the channel_* attributes come together");
    const auto names = at.Texts("channel_names", most), units = at.Texts("channel_units", most);
    const auto scales = at.Numbers("channel_scales", most),
               offsets = at.Numbers("channel_offsets", most);
    if (names.size() != n || units.size() != n || scales.size() != n || offsets.size() != n)
        throw Error(place.Name() + ": the channel_* attributes do not have one value per channel");
    bool any = false;
    for (std::size_t k = 0; k < n; ++k) {
        acquire::ChannelLabel l{names[k], units[k], scales[k], offsets[k]};
        if (std::string p = acquire::LabelProblem(l); !p.empty())
            throw Error(place.Name() + ": ch" + std::to_string(out.channels[k]) + ' ' +
                        std::move(p));
        any = any || !l.name.empty() || l.Scaled();
        out.labels.push_back(std::move(l));
    }
    // Written for every file of layout 3; none given is none.
    if (!any) out.labels.clear();
    return out;
}

}  // namespace korvat::files
