// Reading an HDF5 recording for the plot: datasets "volts" (rows x channels,
// NaN where lost) and "time", attribute "channels"; every layout version
// korvat has written has them, and so has each board's group of an
// instrument file (its time the instrument's common timeline).
#include <cmath>
#include <cstring>
#include <limits>

#include "files/error.h"
#include "files/hdf5_handle.h"
#include "files/hdf5_place.h"
#include "protocol/board.h"
#include "tool/args.h"
#include "tool/plot.h"

namespace korvat::tool {

using files::H5Handle;
using files::Hdf5Place;

namespace {

// Rows per read, which bounds the memory whatever the recording's length: 20000 rows are read as
// 8192, 8192 and 3616.
constexpr hsize_t kRowsAtOnce = 8192;

class Reader {
  public:
    Reader(const std::string& path, const std::string& group)
        : place_(Open(path, group)), path_(place_.Name()) {
        const hid_t data = place_.Data();
        if (H5Lexists(data, "volts", H5P_DEFAULT) <= 0 ||
            H5Lexists(data, "time", H5P_DEFAULT) <= 0 || H5Aexists(data, "channels") <= 0)
            throw Failure(path_ +
                          " is an HDF5 file but not a korvat recording (no volts, time "
                          "and channels)");
        volts_ = H5Handle(H5Dopen2(data, "volts", H5P_DEFAULT));
        time_ = H5Handle(H5Dopen2(data, "time", H5P_DEFAULT));
        hsize_t vd[2] = {}, td[1] = {};
        if (!volts_ || !time_ || Dims(volts_, 2, vd) != 2 || Dims(time_, 1, td) != 1)
            throw Bad("volts must be rows x channels and time one column");
        rows_ = vd[0];
        cols_ = vd[1];
        if (td[0] != rows_) throw Bad("time and volts differ in length");

        const H5Handle a(H5Aopen(data, "channels", H5P_DEFAULT));
        const H5Handle space(a ? H5Aget_space(a.Get()) : H5I_INVALID_HID);
        if (!space || H5Sget_simple_extent_npoints(space.Get()) != static_cast<hssize_t>(cols_))
            throw Bad("its channels attribute does not match the volts columns");
        std::vector<int> ch(cols_);
        if (cols_ > 0 && H5Aread(a.Get(), H5T_NATIVE_INT, ch.data()) < 0)
            throw Bad("its channels attribute cannot be read");
        for (int c : ch) {
            if (c < 1 || c > static_cast<int>(board::kChannels))
                throw Bad("channel " + std::to_string(c) + " is not 1-" +
                          std::to_string(board::kChannels));
            channels_.push_back(static_cast<unsigned>(c));
        }
        runId_ = StringAttribute("run_id");
    }

    const std::vector<unsigned>& Channels() const { return channels_; }
    const std::string& RunId() const { return runId_; }
    hsize_t Rows() const { return rows_; }
    hsize_t Cols() const { return cols_; }

    // Rows [from, from + n) of time and volts.
    void Read(hsize_t from, hsize_t n, std::vector<double>& t, std::vector<float>* v) {
        // Sized to exactly n, so callers can take t.size() as the block's row count, also for the
        // short last block.
        t.resize(n);
        ReadPart(time_, 1, from, n, H5T_NATIVE_DOUBLE, t.data());
        // With a null v only the times are read, which is all the first pass needs.
        if (v) {
            v->resize(n * cols_);
            ReadPart(volts_, 2, from, n, H5T_NATIVE_FLOAT, v->data());
        }
    }

    Failure Bad(const std::string& what) const {
        return Failure(path_ + " is not a readable korvat recording: " + what);
    }

  private:
    static Hdf5Place Open(const std::string& path, const std::string& group) {
        try {
            return Hdf5Place(path, group);
        } catch (const files::Error& x) {
            throw Failure(x.what());
        }
    }

    // A string attribute of the file (or the group where it has it), fixed-length (layout 2) or
    // variable-length (layout 3); "" where there is none.
    std::string StringAttribute(const char* name) const {
        const hid_t holder = place_.Holder(name);
        if (H5Aexists(holder, name) <= 0) return "";
        const H5Handle a(H5Aopen(holder, name, H5P_DEFAULT));
        const H5Handle type(a ? H5Aget_type(a.Get()) : H5I_INVALID_HID);
        const H5Handle space(a ? H5Aget_space(a.Get()) : H5I_INVALID_HID);
        // One text: more would be read past the one it is read into.
        if (!type || !space || H5Tget_class(type.Get()) != H5T_STRING ||
            H5Sget_simple_extent_npoints(space.Get()) != 1)
            return "";
        if (H5Tis_variable_str(type.Get()) > 0) {
            const H5Handle mem(H5Tcopy(H5T_C_S1));
            if (!mem || H5Tset_size(mem.Get(), H5T_VARIABLE) < 0) return "";
            char* text = nullptr;
            if (H5Aread(a.Get(), mem.Get(), &text) < 0 || text == nullptr) return "";
            std::string out(text);
            H5free_memory(text);
            return out;
        }
        const std::size_t size = H5Tget_size(type.Get());
        if (size == 0 || size > 4096) return "";
        std::string out(size, '\0');
        if (H5Aread(a.Get(), type.Get(), out.data()) < 0) return "";
        out.resize(std::strlen(out.c_str()));
        return out;
    }

    static int Dims(const H5Handle& d, int rank, hsize_t* dims) {
        const H5Handle space(H5Dget_space(d.Get()));
        // The rank is compared first because the call below writes one entry per dimension, and
        // dims has room for just rank of them.
        if (!space || H5Sget_simple_extent_ndims(space.Get()) != rank) return -1;
        return H5Sget_simple_extent_dims(space.Get(), dims, nullptr);
    }

    void ReadPart(const H5Handle& d, int rank, hsize_t from, hsize_t n, hid_t type, void* out) {
        // HDF5 uses as many entries as the dataset has dimensions: time takes only the row range,
        // volts also the full width, so whole rows are selected.
        const hsize_t start[2] = {from, 0};
        const hsize_t count[2] = {n, cols_};
        const H5Handle fspace(H5Dget_space(d.Get()));
        const H5Handle mspace(H5Screate_simple(rank, count, nullptr));
        if (!fspace || !mspace ||
            H5Sselect_hyperslab(fspace.Get(), H5S_SELECT_SET, start, nullptr, count, nullptr) < 0 ||
            H5Dread(d.Get(), type, mspace.Get(), fspace.Get(), H5P_DEFAULT, out) < 0)
            throw Failure("cannot read " + path_ + " (HDF5 read failed)");
    }

    Hdf5Place place_;
    std::string path_;
    H5Handle volts_, time_;
    hsize_t rows_ = 0, cols_ = 0;
    std::vector<unsigned> channels_;
    std::string runId_;
};

}  // namespace

namespace {

class Hdf5Rows final : public RowSource {
  public:
    Hdf5Rows(const std::string& path, const std::string& group) : r_(path, group) {}
    const std::vector<unsigned>& Channels() const override { return r_.Channels(); }
    const std::string& RunId() const override { return r_.RunId(); }

    // Times finite and increasing.
    void Scan(const std::function<void(double)>& time) override {
        std::vector<double> t;
        double last = 0;
        for (hsize_t from = 0; from < r_.Rows(); from += kRowsAtOnce) {
            r_.Read(from, std::min(kRowsAtOnce, r_.Rows() - from), t, nullptr);
            for (std::size_t k = 0; k < t.size(); ++k) {
                const hsize_t row = from + k;
                if (!std::isfinite(t[k]) || (row > 0 && !(t[k] > last)))
                    throw r_.Bad("time of row " + std::to_string(row) +
                                 " is not after the one before");
                last = t[k];
                time(t[k]);
            }
        }
    }

    void Feed(const std::vector<std::size_t>& kept,
              const std::function<void(double, const float*)>& each) override {
        std::vector<double> t;
        std::vector<float> v;
        std::vector<float> row(kept.size());
        for (hsize_t from = 0; from < r_.Rows(); from += kRowsAtOnce) {
            r_.Read(from, std::min(kRowsAtOnce, r_.Rows() - from), t, &v);
            for (std::size_t k = 0; k < t.size(); ++k) {
                for (std::size_t c = 0; c < kept.size(); ++c) {
                    const float f = v[k * r_.Cols() + kept[c]];
                    if (std::isinf(f))
                        throw r_.Bad("row " + std::to_string(from + k) +
                                     " holds an infinite value");
                    row[c] = f;
                }
                each(t[k], row.data());
            }
        }
    }

  private:
    Reader r_;
};

}  // namespace

std::unique_ptr<RowSource> OpenHdf5Rows(const std::string& path, const std::string& group) {
    return std::make_unique<Hdf5Rows>(path, group);
}

}  // namespace korvat::tool
