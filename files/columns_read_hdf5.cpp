// The per-round datasets and an instrument group's time, read whole: each is
// checked against the span of rounds (or rows) the volts cover before it is
// read, so a file cannot make the reader take more than its volts took.
#include <hdf5.h>

#include <cmath>

#include "files/columns_read.h"
#include "files/error.h"
#include "files/hdf5_place.h"

namespace korvat::files {

namespace {

class Datasets {
  public:
    explicit Datasets(const Hdf5Place& place) : place_(place) {}

    bool Has(const char* name) const { return H5Lexists(place_.Data(), name, H5P_DEFAULT) > 0; }

    Error Bad(const char* name, const std::string& what) const {
        return Error(place_.Name() + ": dataset " + name + " " + what);
    }

    // The whole of a dataset of rows (x cols, where cols > 0) into v, as
    // memType; rows must be at most maxRows, and exactly that where exact.
    template <typename T>
    hsize_t Read(const char* name, hid_t memType, hsize_t cols, hsize_t maxRows, bool exact,
                 std::vector<T>& v) const {
        const H5Handle d(H5Dopen2(place_.Data(), name, H5P_DEFAULT));
        const H5Handle space(d ? H5Dget_space(d.Get()) : H5I_INVALID_HID);
        const H5Handle type(d ? H5Dget_type(d.Get()) : H5I_INVALID_HID);
        if (!space || !type) throw Bad(name, "cannot be read");
        const int rank = cols > 0 ? 2 : 1;
        hsize_t dims[2] = {};
        if (H5Sget_simple_extent_ndims(space.Get()) != rank ||
            H5Sget_simple_extent_dims(space.Get(), dims, nullptr) != rank)
            throw Bad(name, cols > 0 ? "is not rounds x channels" : "is not one column");
        if (cols > 0 && dims[1] != cols)
            throw Bad(name, "has " + std::to_string(dims[1]) + " columns for " +
                                std::to_string(cols) + " channels");
        if (dims[0] > maxRows || (exact && dims[0] != maxRows))
            throw Bad(name, "holds " + std::to_string(dims[0]) + " rows where the volts give " +
                                (exact ? "" : "at most ") + std::to_string(maxRows));
        const H5T_class_t cls = H5Tget_class(type.Get());
        const bool floating = H5Tget_class(memType) == H5T_FLOAT;
        if (cls != (floating ? H5T_FLOAT : H5T_INTEGER))
            throw Bad(name, floating ? "is not floating point" : "is not whole numbers");
        v.resize(static_cast<std::size_t>(dims[0] * (cols > 0 ? cols : 1)));
        if (!v.empty() && H5Dread(d.Get(), memType, H5S_ALL, H5S_ALL, H5P_DEFAULT, v.data()) < 0)
            throw Bad(name, "cannot be read (HDF5 read failed)");
        return dims[0];
    }

  private:
    const Hdf5Place& place_;
};

}  // namespace

RecordingRounds ReadHdf5Rounds(const std::string& path, const std::string& group,
                               const RoundSpan& span) {
    const Hdf5Place place(path, group);
    const Datasets ds(place);
    RecordingRounds out;
    const char* const perRound[] = {"lost", "receive_time_ns", "pkg_count", "timer_mark"};
    int present = 0;
    for (const char* name : perRound) present += ds.Has(name) ? 1 : 0;
    if (present == 0) return out;  // layout 1
    if (present != 4)
        throw Error(place.Name() +
                    ": the datasets lost, receive_time_ns, pkg_count and timer_mark "
                    "come together");
    const hsize_t cols = span.channels;
    // Layout 3 says each round's index; layout 2 has one entry per round of
    // the volts, in order.
    const bool indexed = ds.Has("round");
    if (!indexed && span.stored != span.rounds)
        throw Error(place.Name() +
                    ": its time skips rounds, which per-round datasets without a "
                    "round dataset cannot place");
    const hsize_t n = indexed ? ds.Read("round", H5T_NATIVE_UINT64, 0, span.stored, true, out.round)
                              : span.rounds;
    if (indexed) {
        for (std::size_t k = 0; k < out.round.size(); ++k) {
            const std::uint64_t r = out.round[k];
            if (r < span.first || r - span.first >= span.rounds || (k > 0 && r <= out.round[k - 1]))
                throw ds.Bad("round", "entry " + std::to_string(k) + " (" + std::to_string(r) +
                                          ") is not a round of the volts after the one before");
        }
    } else {
        out.round.resize(static_cast<std::size_t>(n));
        for (std::size_t k = 0; k < out.round.size(); ++k) out.round[k] = span.first + k;
    }
    ds.Read("lost", H5T_NATIVE_UINT8, cols, n, true, out.lost);
    ds.Read("receive_time_ns", H5T_NATIVE_INT64, cols, n, true, out.receiveTimeNs);
    ds.Read("pkg_count", H5T_NATIVE_UINT32, 0, n, true, out.pkgCount);
    ds.Read("timer_mark", H5T_NATIVE_UINT32, 0, n, true, out.timerMark);
    for (std::size_t k = 0; k < out.lost.size(); ++k)
        if (out.lost[k] > 1)
            throw ds.Bad("lost", "holds " + std::to_string(out.lost[k]) + " (round " +
                                     std::to_string(out.round[k / cols]) + "), not 0 or 1");
    return out;
}

std::vector<double> ReadHdf5CommonTime(const std::string& path, const std::string& group,
                                       std::uint64_t rows) {
    const Hdf5Place place(path, group);
    const Datasets ds(place);
    std::vector<double> t;
    if (!ds.Has("time")) throw Error(place.Name() + " has no time dataset");
    ds.Read("time", H5T_NATIVE_DOUBLE, 0, rows, true, t);
    for (std::size_t k = 0; k < t.size(); ++k)
        if (!std::isfinite(t[k]) || (k > 0 && !(t[k] > t[k - 1])))
            throw ds.Bad("time", "row " + std::to_string(k) + " is not after the one before");
    return t;
}

bool Hdf5Empty(const std::string& path, const std::string& group) {
    const Hdf5Place place(path, group);
    if (!Datasets(place).Has("volts")) return false;  // the replay's reader says what is missing
    const H5Handle d(H5Dopen2(place.Data(), "volts", H5P_DEFAULT));
    const H5Handle space(d ? H5Dget_space(d.Get()) : H5I_INVALID_HID);
    hsize_t dims[2] = {};
    return space && H5Sget_simple_extent_ndims(space.Get()) == 2 &&
           H5Sget_simple_extent_dims(space.Get(), dims, nullptr) == 2 && dims[0] == 0;
}

}  // namespace korvat::files
