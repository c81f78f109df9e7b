// HDF5 recordings made from any bytes through the HDF5 library, so that what
// is fuzzed is korvat's reading of what a file holds, not HDF5's own parser
// of damaged files: a single board's file or an instrument's /boardN groups,
// each dataset and attribute there or not, of the shape and type a reader
// expects or another, with values the bytes choose. Read as korvat.load,
// plot and sim --replay read them: the replay (a triggered capture taken as
// its window), the labels, the per-round datasets and the common time. Each
// refuses in one line without control characters, or gives what holds
// together.
#include <fuzzer/FuzzedDataProvider.h>
#include <hdf5.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "files/columns_read.h"
#include "files/error.h"
#include "files/hdf5_handle.h"
#include "files/labels_read.h"
#include "files/replay_read.h"
#include "fuzz/check.h"
#include "fuzz/scratch_file.h"
#include "sim/replay.h"

namespace kf = korvat::files;
using korvat::files::H5Handle;

namespace {

constexpr hsize_t kBlock = 500;

// What a message may hold: one line of printable text.
bool OneLine(const std::string& s) {
    for (const char c : s)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
    return !s.empty();
}

class Maker {
  public:
    explicit Maker(FuzzedDataProvider& in) : in_(in) {}

    // A dataset of n values (rows x cols where cols > 0), unless the bytes
    // leave it out; its rank, length or type otherwise than asked if they say.
    template <typename T>
    void Data(hid_t at, const char* name, hid_t type, hsize_t rows, hsize_t cols,
              const std::vector<T>& v) {
        const unsigned twist = in_.ConsumeIntegral<std::uint8_t>();
        if (twist == 1) return;
        if (twist == 2) rows += 1 + in_.ConsumeIntegralInRange<hsize_t>(0, 600);
        if (twist == 3 && rows > 0) rows -= 1 + in_.ConsumeIntegralInRange<hsize_t>(0, rows - 1);
        if (twist == 4) cols = cols > 0 ? 0 : 2;
        if (twist == 5 && cols > 0) ++cols;
        if (twist == 6) type = H5T_NATIVE_INT8;
        if (twist == 7) type = H5T_NATIVE_DOUBLE;
        const hsize_t dims[2] = {rows, cols};
        const H5Handle space(H5Screate_simple(cols > 0 ? 2 : 1, dims, nullptr));
        // Chunked, so that a length that is only stated (twist 8: no value
        // written) costs the file nothing.
        const H5Handle plist(H5Pcreate(H5P_DATASET_CREATE));
        const hsize_t chunk[2] = {std::max<hsize_t>(1, std::min<hsize_t>(rows, 1000)),
                                  std::max<hsize_t>(1, cols)};
        if (rows > 0) H5Pset_chunk(plist.Get(), cols > 0 ? 2 : 1, chunk);
        const H5Handle d(
            H5Dcreate2(at, name, type, space.Get(), H5P_DEFAULT, plist.Get(), H5P_DEFAULT));
        if (!d || twist == 8) return;
        // The values given, repeated or cut to the dataset's size.
        std::vector<T> all(static_cast<std::size_t>(rows * std::max<hsize_t>(cols, 1)));
        for (std::size_t k = 0; k < all.size() && !v.empty(); ++k) all[k] = v[k % v.size()];
        if (!all.empty())
            H5Dwrite(d.Get(), MemType<T>(), H5S_ALL, H5S_ALL, H5P_DEFAULT, all.data());
    }

    // A numeric attribute of n values, unless left out; twisted as above.
    template <typename T>
    void Attr(hid_t at, const char* name, hid_t type, std::vector<T> v) {
        const unsigned twist = in_.ConsumeIntegral<std::uint8_t>();
        if (twist == 1) return;
        if (twist == 2) v.push_back(v.empty() ? T{} : v.back());
        if (twist == 3) v.clear();
        if (twist == 4) type = H5T_NATIVE_FLOAT;
        if (twist == 5) type = H5T_NATIVE_UINT8;
        if (twist == 6) {
            Texts(at, name, {"1"});
            return;
        }
        const hsize_t n = v.size();
        const H5Handle space(H5Screate_simple(1, &n, nullptr));
        const H5Handle a(H5Acreate2(at, name, type, space.Get(), H5P_DEFAULT, H5P_DEFAULT));
        if (a && !v.empty()) H5Awrite(a.Get(), MemType<T>(), v.data());
    }

    // An attribute of variable-length UTF-8 strings.
    static void Texts(hid_t at, const char* name, const std::vector<std::string>& texts) {
        const H5Handle type(H5Tcopy(H5T_C_S1));
        H5Tset_size(type.Get(), H5T_VARIABLE);
        H5Tset_cset(type.Get(), H5T_CSET_UTF8);
        const hsize_t n = texts.size();
        const H5Handle space(H5Screate_simple(1, &n, nullptr));
        const H5Handle a(H5Acreate2(at, name, type.Get(), space.Get(), H5P_DEFAULT, H5P_DEFAULT));
        std::vector<const char*> p;
        for (const std::string& t : texts) p.push_back(t.c_str());
        if (a && !p.empty()) H5Awrite(a.Get(), type.Get(), p.data());
    }

    std::vector<std::string> SomeTexts(std::size_t n) {
        std::vector<std::string> out;
        for (std::size_t k = 0; k < n; ++k) out.push_back(in_.ConsumeRandomLengthString(40));
        return out;
    }

  private:
    template <typename T>
    static hid_t MemType() {
        if constexpr (std::is_same_v<T, float>) return H5T_NATIVE_FLOAT;
        if constexpr (std::is_same_v<T, double>) return H5T_NATIVE_DOUBLE;
        if constexpr (std::is_same_v<T, std::uint8_t>) return H5T_NATIVE_UINT8;
        if constexpr (std::is_same_v<T, std::uint32_t>) return H5T_NATIVE_UINT32;
        if constexpr (std::is_same_v<T, std::uint64_t>) return H5T_NATIVE_UINT64;
        if constexpr (std::is_same_v<T, std::int64_t>) return H5T_NATIVE_INT64;
        return H5T_NATIVE_INT;
    }

    FuzzedDataProvider& in_;
};

// One board's recording at `at` (the root or a group): mostly what the
// writer writes, with whatever the bytes change.
void Recording(FuzzedDataProvider& in, Maker& m, hid_t at, bool grouped) {
    const hsize_t rounds = 1 + in.ConsumeIntegralInRange<hsize_t>(0, 3);
    const hsize_t cols = 1 + in.ConsumeIntegralInRange<hsize_t>(0, 3);
    const unsigned range = in.ConsumeIntegralInRange<unsigned>(0, 2);
    const double rate = in.PickValueInArray<double>({1000.0, 100000.0, 3.0, 0.0, -1.0, NAN, 1e300});
    const bool triggered = in.ConsumeBool();
    const std::int64_t offset = triggered ? in.ConsumeIntegralInRange<std::int64_t>(0, 499) : 0;
    const std::uint64_t first = in.ConsumeIntegralInRange<std::uint64_t>(0, 9);
    // A window ends anywhere in its last round; whole rounds otherwise.
    const hsize_t span = rounds * kBlock - static_cast<hsize_t>(offset);
    const hsize_t rows =
        triggered ? span - in.ConsumeIntegralInRange<hsize_t>(0, std::min<hsize_t>(400, span - 1))
                  : span;

    std::vector<int> channels;
    for (hsize_t c = 0; c < cols; ++c)
        channels.push_back(in.ConsumeBool() ? in.ConsumeIntegralInRange<int>(-1, 40)
                                            : static_cast<int>(c + 1));
    m.Attr(at, "channels", H5T_NATIVE_INT64, channels);
    m.Attr(at, "sample_rate_hz", H5T_NATIVE_DOUBLE, std::vector<double>{rate});
    m.Attr(at, "range_code", H5T_NATIVE_INT64, std::vector<int>{static_cast<int>(range)});

    // Volts on the range's codes, a lost block's NaN, or any float.
    std::vector<float> volts;
    for (int k = in.ConsumeIntegralInRange<int>(1, 64); k > 0; --k) {
        const unsigned kind = in.ConsumeIntegralInRange<unsigned>(0, 7);
        volts.push_back(
            kind == 6   ? NAN
            : kind == 7 ? in.ConsumeFloatingPoint<float>()
                        : korvat::sim::Replay::VoltsOf(in.ConsumeIntegral<std::int16_t>(), range));
    }
    m.Data(at, "volts", H5T_NATIVE_FLOAT, rows, cols, volts);

    // Rows' times: the sample grid from the trigger sample, or for a group
    // the common timeline (rising, a drift and a step the bytes choose).
    const std::uint64_t trigger = first * kBlock + static_cast<std::uint64_t>(offset) +
                                  in.ConsumeIntegralInRange<std::uint64_t>(0, 1000);
    const double drift = 1 + in.ConsumeIntegralInRange<int>(-100, 100) * 1e-6;
    std::vector<double> time;
    for (hsize_t k = 0; k < rows; ++k) {
        const double index = static_cast<double>(first * kBlock + k);
        time.push_back(grouped ? index / 1000.0 * drift
                       : triggered
                           ? (index + static_cast<double>(offset) - static_cast<double>(trigger)) /
                                 rate
                           : index / rate);
    }
    if (in.ConsumeBool() && !time.empty())
        time[in.ConsumeIntegralInRange<std::size_t>(0, time.size() - 1)] =
            in.ConsumeFloatingPoint<double>();
    m.Data(at, "time", H5T_NATIVE_DOUBLE, rows, 0, time);

    // The per-round datasets, one entry per round the rows touch.
    std::vector<std::uint64_t> round;
    for (hsize_t r = 0; r < rounds; ++r)
        round.push_back(first + r + (in.ConsumeIntegralInRange<int>(0, 7) == 7 ? 1 : 0));
    m.Data(at, "round", H5T_NATIVE_UINT64, rounds, 0, round);
    m.Data(at, "lost", H5T_NATIVE_UINT8, rounds, cols,
           std::vector<std::uint8_t>{in.ConsumeIntegralInRange<std::uint8_t>(0, 2), 0});
    m.Data(at, "receive_time_ns", H5T_NATIVE_INT64, rounds, cols,
           std::vector<std::int64_t>{in.ConsumeIntegral<std::int64_t>()});
    m.Data(at, "pkg_count", H5T_NATIVE_UINT32, rounds, 0,
           std::vector<std::uint32_t>{in.ConsumeIntegral<std::uint32_t>()});
    m.Data(at, "timer_mark", H5T_NATIVE_UINT32, rounds, 0,
           std::vector<std::uint32_t>{in.ConsumeIntegral<std::uint32_t>()});

    if (triggered) {
        m.Attr(at, "trigger_channel", H5T_NATIVE_INT64,
               std::vector<int>{in.ConsumeIntegralInRange<int>(0, 33)});
        Maker::Texts(at, "trigger_edge",
                     {in.PickValueInArray<std::string>(
                         {"rising", "falling", "either", in.ConsumeRandomLengthString(12)})});
        m.Attr(at, "trigger_level_v", H5T_NATIVE_DOUBLE,
               std::vector<double>{in.ConsumeFloatingPoint<double>()});
        m.Attr(at, "trigger_hysteresis_v", H5T_NATIVE_DOUBLE,
               std::vector<double>{in.ConsumeFloatingPointInRange<double>(0, 1)});
        m.Attr(at, "pre_trigger_s", H5T_NATIVE_DOUBLE,
               std::vector<double>{in.ConsumeFloatingPointInRange<double>(0, 2)});
        m.Attr(at, "trigger_sample", H5T_NATIVE_UINT64, std::vector<std::uint64_t>{trigger});
        m.Attr(at, "trigger_time_ns", H5T_NATIVE_INT64,
               std::vector<std::int64_t>{in.ConsumeIntegral<std::int64_t>()});
        m.Attr(at, "first_sample_offset", H5T_NATIVE_INT64, std::vector<std::int64_t>{offset});
    }
    if (in.ConsumeBool()) {
        Maker::Texts(at, "channel_names", m.SomeTexts(cols));
        Maker::Texts(at, "channel_units", m.SomeTexts(cols));
        m.Attr(at, "channel_scales", H5T_NATIVE_DOUBLE,
               std::vector<double>(cols, in.ConsumeFloatingPoint<double>()));
        m.Attr(at, "channel_offsets", H5T_NATIVE_DOUBLE,
               std::vector<double>(cols, in.ConsumeFloatingPoint<double>()));
    }
    if (in.ConsumeBool())
        Maker::Texts(at, "notes", m.SomeTexts(in.ConsumeIntegralInRange<std::size_t>(0, 3)));
    if (in.ConsumeBool()) Maker::Texts(at, "run_id", m.SomeTexts(1));
    if (grouped && in.ConsumeBool()) Maker::Texts(at, "board", m.SomeTexts(1));
    if (grouped)
        m.Attr(at, "time_origin_ns", H5T_NATIVE_INT64,
               std::vector<std::int64_t>{in.ConsumeIntegral<std::int64_t>()});
}

// Reads a place as korvat.load does, checking what each reader gives.
void Read(const std::string& path, const std::string& group) {
    std::uint64_t rounds = 0, first = 0, windowRows = 0;
    std::size_t channels = 0;
    bool triggered = false;
    try {
        const auto r = kf::LoadHdf5Replay(path, -1, group, true);
        FUZZ_CHECK(r->Rounds() >= 1 && r->WindowStart() < kBlock);
        FUZZ_CHECK(r->WindowRows() >= 1 &&
                   r->WindowStart() + r->WindowRows() <= r->Rounds() * kBlock);
        rounds = r->Rounds();
        first = r->FirstRound();
        windowRows = r->WindowRows();
        channels = r->Channels().size();
    } catch (const kf::Error& e) {
        FUZZ_CHECK(OneLine(e.what()));
    }
    try {
        const kf::RecordingLabels l = kf::ReadHdf5Labels(path, group);
        FUZZ_CHECK(l.labels.empty() || l.labels.size() == l.channels.size());
        if (l.trigger.on) FUZZ_CHECK(kf::TriggerProblem(l.trigger).empty());
        FUZZ_CHECK(l.boardAddress.empty() || kf::AddressProblem(l.boardAddress).empty());
        for (const auto& label : l.labels) FUZZ_CHECK(OneLine(label.name + label.unit + "."));
        triggered = l.trigger.on;
    } catch (const kf::Error& e) {
        FUZZ_CHECK(OneLine(e.what()));
    }
    if (rounds == 0) return;
    std::uint64_t rows = windowRows;
    try {
        const kf::RecordingRounds got = kf::ReadHdf5Rounds(path, group, {first, rounds, channels});
        FUZZ_CHECK(got.round.size() <= rounds);
        FUZZ_CHECK(got.lost.size() == got.round.size() * channels);
        for (std::size_t k = 0; k < got.round.size(); ++k)
            FUZZ_CHECK(got.round[k] >= first && got.round[k] - first < rounds &&
                       (k == 0 || got.round[k] > got.round[k - 1]));
        // A group's rows are whole rounds, a window's its own.
        if (!triggered) rows = got.round.size() * kBlock;
    } catch (const kf::Error& e) {
        FUZZ_CHECK(OneLine(e.what()));
    }
    if (group.empty()) return;
    try {
        const std::vector<double> t = kf::ReadHdf5CommonTime(path, group, rows);
        FUZZ_CHECK(t.size() == rows);
        for (std::size_t k = 0; k < t.size(); ++k)
            FUZZ_CHECK(std::isfinite(t[k]) && (k == 0 || t[k] > t[k - 1]));
    } catch (const kf::Error& e) {
        FUZZ_CHECK(OneLine(e.what()));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const Scratch scratch{"/tmp/korvat-fuzz-h5-" + std::to_string(getpid()) + ".h5"};
    const std::string& path = scratch.path;
    kf::PrepareHdf5();
    FuzzedDataProvider in(data, size);
    const unsigned boards = in.ConsumeIntegralInRange<unsigned>(0, 3);  // 0: one board's file
    {
        const H5Handle f(H5Fcreate(path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT));
        if (!f) return 0;
        Maker m(in);
        if (boards == 0) {
            Recording(in, m, f.Get(), false);
        } else {
            m.Attr(f.Get(), "boards", H5T_NATIVE_INT64,
                   std::vector<std::int64_t>{
                       in.ConsumeBool() ? boards : in.ConsumeIntegral<std::int64_t>()});
            for (unsigned k = 1; k <= boards; ++k) {
                const std::string name = "board" + std::to_string(k);
                const H5Handle g(
                    H5Gcreate2(f.Get(), name.c_str(), H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT));
                if (g) Recording(in, m, g.Get(), true);
            }
        }
    }
    Read(path, "");
    for (unsigned k = 1; k <= boards + 1; ++k) Read(path, "board" + std::to_string(k));
    if (in.remaining_bytes() > 0) Read(path, in.ConsumeRemainingBytesAsString());
    return 0;
}
