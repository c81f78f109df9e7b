// Reading an HDF5 recording for replay: datasets "volts" (rows x channels,
// NaN where lost) and "time", attributes "channels", "sample_rate_hz" and
// "range_code", as korvat acquire writes them. In an instrument file's
// group the time is the instrument's common timeline, so a row's place in
// the run comes from the round dataset instead.
#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "files/error.h"
#include "files/hdf5_handle.h"
#include "files/hdf5_place.h"
#include "files/replay_read.h"
#include "protocol/board.h"

namespace korvat::files {

namespace {

constexpr hsize_t kRowsAtOnce = 8192;

// False where there is no such attribute; throws where it is not one number
// (more values would be read past v).
bool ReadDouble(hid_t at, const char* name, double* v,
                const std::function<Error(const std::string&)>& bad) {
    if (H5Aexists(at, name) <= 0) return false;
    const H5Handle a(H5Aopen(at, name, H5P_DEFAULT));
    const H5Handle space(a ? H5Aget_space(a.Get()) : H5I_INVALID_HID);
    if (!space || H5Sget_simple_extent_npoints(space.Get()) != 1 ||
        H5Aread(a.Get(), H5T_NATIVE_DOUBLE, v) < 0)
        throw bad(std::string("its ") + name + " is not one number");
    return true;
}

int Rank(const H5Handle& d, hsize_t* dims) {
    const H5Handle space(H5Dget_space(d.Get()));
    return space ? H5Sget_simple_extent_dims(space.Get(), dims, nullptr) : -1;
}

void ReadRows(const H5Handle& d, int rank, hsize_t from, hsize_t n, hsize_t cols, hid_t type,
              void* out, const std::string& path) {
    const hsize_t start[2] = {from, 0};
    const hsize_t count[2] = {n, cols};
    const H5Handle fspace(H5Dget_space(d.Get()));
    const H5Handle mspace(H5Screate_simple(rank, count, nullptr));
    if (!fspace || !mspace ||
        H5Sselect_hyperslab(fspace.Get(), H5S_SELECT_SET, start, nullptr, count, nullptr) < 0 ||
        H5Dread(d.Get(), type, mspace.Get(), fspace.Get(), H5P_DEFAULT, out) < 0)
        throw Error("cannot read " + path + " (HDF5 read failed)");
}

// An instrument group's rows are whole rounds, each round's index in the
// round dataset; a triggered window's rows run on from first_sample_offset
// in the first of its rounds, which follow each other. The sample index of
// row k. The entries are read a piece at a time as the rows come, so a
// dataset that only says it is long (chunks never written) costs no more
// memory than the rows read so far.
class GroupRows {
  public:
    // offset: a window's first_sample_offset, -1 for whole rounds.
    GroupRows(hid_t group, hsize_t rows, std::int64_t offset,
              std::function<Error(const std::string&)> bad)
        : bad_(std::move(bad)), offset_(offset) {
        const bool window = offset >= 0;
        if (window ? !(offset < static_cast<std::int64_t>(kBlock)) : rows % kBlock != 0)
            throw bad_(window ? "its first_sample_offset is not 0-499"
                              : "its rows are not whole rounds");
        // The rounds a window of rows touches from offset.
        const hsize_t want =
            window ? (static_cast<hsize_t>(offset) + rows + kBlock - 1) / kBlock : rows / kBlock;
        d_ = H5Handle(H5Lexists(group, "round", H5P_DEFAULT) > 0
                          ? H5Dopen2(group, "round", H5P_DEFAULT)
                          : H5I_INVALID_HID);
        hsize_t dims[2] = {};
        if (!d_ || Rank(d_, dims) != 1 || dims[0] != want)
            throw bad_("it needs a round dataset with an entry for each round its rows touch");
        rounds_ = dims[0];
        if (rounds_ > 0) Load(0);
    }
    std::uint64_t Index(hsize_t row) {
        const hsize_t r =
            offset_ >= 0 ? (static_cast<hsize_t>(offset_) + row) / kBlock : row / kBlock;
        if (r < first_ || r - first_ >= piece_.size()) Load(r);
        if (offset_ >= 0) return base_ * kBlock + static_cast<std::uint64_t>(offset_) + row;
        return piece_[static_cast<std::size_t>(r - first_)] * kBlock + row % kBlock;
    }

  private:
    static constexpr hsize_t kBlock = board::kSamplesPerBlock;
    static constexpr hsize_t kPiece = 4096;

    void Load(hsize_t r) {
        const hsize_t n = std::min(kPiece, rounds_ - r);
        piece_.resize(static_cast<std::size_t>(n));
        const hsize_t start[1] = {r}, count[1] = {n};
        const H5Handle fspace(H5Dget_space(d_.Get()));
        const H5Handle mspace(H5Screate_simple(1, count, nullptr));
        if (!fspace || !mspace ||
            H5Sselect_hyperslab(fspace.Get(), H5S_SELECT_SET, start, nullptr, count, nullptr) < 0 ||
            H5Dread(d_.Get(), H5T_NATIVE_UINT64, mspace.Get(), fspace.Get(), H5P_DEFAULT,
                    piece_.data()) < 0)
            throw bad_("its round dataset cannot be read");
        first_ = r;
        if (r == 0) base_ = piece_[0];
        // Beyond this a sample index would not fit; the builder bounds the span.
        for (std::size_t k = 0; k < piece_.size(); ++k)
            if (piece_[k] > (std::uint64_t{1} << 53) / kBlock ||
                (offset_ >= 0 && piece_[k] != base_ + r + k))
                throw bad_("round " + std::to_string(r + k) + " is out of bounds or out of order");
    }

    std::function<Error(const std::string&)> bad_;
    std::int64_t offset_;
    H5Handle d_;
    hsize_t rounds_ = 0, first_ = 0;
    std::uint64_t base_ = 0;
    std::vector<std::uint64_t> piece_;
};

}  // namespace

std::shared_ptr<const sim::Replay> LoadHdf5Replay(const std::string& path, int rangeCode,
                                                  const std::string& group, bool window) {
    const Hdf5Place place(path, group);
    const hid_t data = place.Data();
    const std::string& name = place.Name();
    const std::function<Error(const std::string&)> bad = [&](const std::string& what) {
        return Error(name + " cannot be replayed: " + what);
    };
    if (H5Lexists(data, "volts", H5P_DEFAULT) <= 0 || H5Lexists(data, "time", H5P_DEFAULT) <= 0 ||
        H5Aexists(data, "channels") <= 0)
        throw bad("it is not a korvat recording (no volts, time and channels)");
    // A triggered capture's time counts from its trigger sample.
    std::uint64_t origin = 0;
    const bool triggered = H5Aexists(place.Holder("trigger_sample"), "trigger_sample") > 0;
    if (triggered && !window) throw Error(name + kTriggeredNote);
    if (triggered) {
        const H5Handle ts(H5Aopen(place.Holder("trigger_sample"), "trigger_sample", H5P_DEFAULT));
        const H5Handle tsType(ts ? H5Aget_type(ts.Get()) : H5I_INVALID_HID);
        const H5Handle tsSpace(ts ? H5Aget_space(ts.Get()) : H5I_INVALID_HID);
        if (!tsType || !tsSpace || H5Tget_class(tsType.Get()) != H5T_INTEGER ||
            H5Sget_simple_extent_npoints(tsSpace.Get()) != 1 ||
            H5Aread(ts.Get(), H5T_NATIVE_UINT64, &origin) < 0)
            throw bad("its trigger_sample is not a sample index");
    }
    const H5Handle volts(H5Dopen2(data, "volts", H5P_DEFAULT));
    const H5Handle time(H5Dopen2(data, "time", H5P_DEFAULT));
    hsize_t vd[2] = {}, td[2] = {};
    if (!volts || !time || Rank(volts, vd) != 2 || Rank(time, td) != 1 || td[0] != vd[0])
        throw bad("volts must be rows x channels and time one column as long");
    const hsize_t rows = vd[0], cols = vd[1];
    std::optional<GroupRows> grouped;
    if (place.Grouped()) {
        std::int64_t offset = -1;
        if (triggered) {
            const hid_t at = place.Holder("first_sample_offset");
            const H5Handle fo(H5Aexists(at, "first_sample_offset") > 0
                                  ? H5Aopen(at, "first_sample_offset", H5P_DEFAULT)
                                  : H5I_INVALID_HID);
            const H5Handle foSpace(fo ? H5Aget_space(fo.Get()) : H5I_INVALID_HID);
            if (!foSpace || H5Sget_simple_extent_npoints(foSpace.Get()) != 1 ||
                H5Aread(fo.Get(), H5T_NATIVE_INT64, &offset) < 0 || offset < 0)
                throw bad("its first_sample_offset is not a position in a round");
        }
        grouped.emplace(data, rows, offset, bad);
    }

    const H5Handle a(H5Aopen(data, "channels", H5P_DEFAULT));
    const H5Handle space(a ? H5Aget_space(a.Get()) : H5I_INVALID_HID);
    if (!space || cols == 0 ||
        H5Sget_simple_extent_npoints(space.Get()) != static_cast<hssize_t>(cols))
        throw bad("its channels attribute does not match the volts columns");
    std::vector<int> ch(cols);
    if (H5Aread(a.Get(), H5T_NATIVE_INT, ch.data()) < 0) throw bad("its channels cannot be read");
    std::vector<unsigned> channels;
    channels.reserve(ch.size());
    for (int c : ch) channels.push_back(c < 0 ? 0u : static_cast<unsigned>(c));

    double rate = 0, range = -1;
    if (!ReadDouble(place.Holder("sample_rate_hz"), "sample_rate_hz", &rate, bad))
        throw bad("it has no sample_rate_hz");
    if (ReadDouble(place.Holder("range_code"), "range_code", &range, bad)) {
        if (rangeCode >= 0 && range != rangeCode)
            throw Error(name + " was recorded in range " + std::to_string(static_cast<int>(range)) +
                        ", not " + std::to_string(rangeCode));
    } else {
        range = rangeCode;
    }
    if (range < 0) throw Error(name + " does not say its range: give it (--range)");

    sim::ReplayBuilder b(channels, static_cast<unsigned>(range), rate);
    if (!b.Valid()) throw bad(b.Error());
    if (triggered) b.AcceptWindow();
    std::vector<double> t;
    std::vector<float> v;
    for (hsize_t from = 0; from < rows; from += kRowsAtOnce) {
        const hsize_t n = std::min(kRowsAtOnce, rows - from);
        t.resize(n);
        v.resize(n * cols);
        ReadRows(time, 1, from, n, cols, H5T_NATIVE_DOUBLE, t.data(), path);
        ReadRows(volts, 2, from, n, cols, H5T_NATIVE_FLOAT, v.data(), path);
        for (hsize_t k = 0; k < n; ++k) {
            const std::string row = "row " + std::to_string(from + k);
            std::uint64_t index = 0;
            if (grouped)
                index = grouped->Index(from + k);
            else if (!sim::SampleIndexFrom(origin, t[k], rate, &index))
                throw bad("time of " + row + " is not a sample's time");
            if (!b.AddRow(index, v.data() + k * cols)) {
                const int c = b.BadColumn();
                if (c < 0) throw bad(row + ": " + b.Error());
                throw bad("volts " + row + ", ch" +
                          std::to_string(channels[static_cast<std::size_t>(c)]) + " (" +
                          std::to_string(v[k * cols + static_cast<std::size_t>(c)]) + ") " +
                          b.Error());
            }
        }
    }
    auto replay = b.Finish();
    if (!replay) throw bad(b.Error());
    return replay;
}

}  // namespace korvat::files
