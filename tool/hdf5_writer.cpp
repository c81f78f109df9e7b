// HDF5: a 2-D dataset "volts" (rows x channels, float32, V) and a 1-D
// dataset "time" (s), with the channels, sample rate, range and start time
// as attributes of the file.
#include <hdf5.h>

#include <cstring>
#include <vector>

#include "tool/args.h"
#include "tool/writer.h"

namespace korvat::tool {

namespace {

class Hdf5Writer final : public Writer {
  public:
    Hdf5Writer(const std::string& path, const std::string& name, const RecordingInfo& info)
        : path_(name), rate_(info.sampleRate), cols_(info.channels.size()) {
        H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);  // our own one-line errors
        file_ = H5Fcreate(path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
        if (file_ < 0) throw Failure("cannot write " + name + " (HDF5 could not create it)");
        volts_ = Create("volts", 2, H5T_IEEE_F32LE);
        time_ = Create("time", 1, H5T_IEEE_F64LE);
        StringAttribute(volts_, "units", "V");
        StringAttribute(time_, "units", "s");
        times_.resize(acquire::kSamplesPerBlock);
    }
    ~Hdf5Writer() override { Release(); }

    void Write(const acquire::Rows& rows) override {
        for (unsigned s = 0; s < acquire::kSamplesPerBlock; ++s)
            times_[s] = static_cast<double>(rows.round * acquire::kSamplesPerBlock + s) / rate_;
        Append(volts_, 2, H5T_NATIVE_FLOAT, rows.values);
        Append(time_, 1, H5T_NATIVE_DOUBLE, times_.data());
        rows_ += acquire::kSamplesPerBlock;
    }

    void Close(const RecordingInfo& info) override {
        std::vector<int> channels(info.channels.begin(), info.channels.end());
        const hsize_t n = channels.size();
        const hid_t space = H5Screate_simple(1, &n, nullptr);
        const hid_t a =
            H5Acreate2(file_, "channels", H5T_STD_I32LE, space, H5P_DEFAULT, H5P_DEFAULT);
        bool ok = a >= 0 && H5Awrite(a, H5T_NATIVE_INT, channels.data()) >= 0;
        H5Aclose(a);
        H5Sclose(space);
        ok = ok && DoubleAttribute(file_, "sample_rate_hz", info.sampleRate);
        ok = ok && DoubleAttribute(file_, "range_code", info.rangeCode);
        ok = ok && DoubleAttribute(file_, "range_low_v", info.rangeLow);
        ok = ok && DoubleAttribute(file_, "range_high_v", info.rangeHigh);
        ok = ok && StringAttribute(file_, "start_time", info.startTime);
        ok = ok && StringAttribute(file_, "board", info.board);
        ok = Release() && ok;
        if (!ok) throw Failure("cannot complete " + path_ + " (HDF5 write failed)");
    }

  private:
    hid_t Create(const char* name, int rank, hid_t type) {
        const hsize_t dims[2] = {0, cols_};
        const hsize_t maxdims[2] = {H5S_UNLIMITED, cols_};
        const hsize_t chunk[2] = {acquire::kSamplesPerBlock, cols_};
        const hid_t space = H5Screate_simple(rank, dims, maxdims);
        const hid_t dcpl = H5Pcreate(H5P_DATASET_CREATE);
        H5Pset_chunk(dcpl, rank, chunk);
        const hid_t d = H5Dcreate2(file_, name, type, space, H5P_DEFAULT, dcpl, H5P_DEFAULT);
        H5Pclose(dcpl);
        H5Sclose(space);
        if (d < 0) throw Failure("cannot write " + path_ + " (HDF5 could not create a dataset)");
        return d;
    }

    void Append(hid_t d, int rank, hid_t memType, const void* data) {
        const hsize_t extent[2] = {rows_ + acquire::kSamplesPerBlock, cols_};
        const hsize_t start[2] = {rows_, 0};
        const hsize_t count[2] = {acquire::kSamplesPerBlock, cols_};
        bool ok = H5Dset_extent(d, extent) >= 0;
        const hid_t fspace = H5Dget_space(d);
        const hid_t mspace = H5Screate_simple(rank, count, nullptr);
        ok = ok && H5Sselect_hyperslab(fspace, H5S_SELECT_SET, start, nullptr, count, nullptr) >= 0;
        ok = ok && H5Dwrite(d, memType, mspace, fspace, H5P_DEFAULT, data) >= 0;
        H5Sclose(mspace);
        H5Sclose(fspace);
        if (!ok) throw Failure("cannot write " + path_ + " (HDF5 write failed)");
    }

    static bool DoubleAttribute(hid_t on, const char* name, double value) {
        const hid_t space = H5Screate(H5S_SCALAR);
        const hid_t a = H5Acreate2(on, name, H5T_IEEE_F64LE, space, H5P_DEFAULT, H5P_DEFAULT);
        const bool ok = a >= 0 && H5Awrite(a, H5T_NATIVE_DOUBLE, &value) >= 0;
        H5Aclose(a);
        H5Sclose(space);
        return ok;
    }

    static bool StringAttribute(hid_t on, const char* name, const std::string& value) {
        const hid_t type = H5Tcopy(H5T_C_S1);
        H5Tset_size(type, value.empty() ? 1 : value.size());
        H5Tset_strpad(type, H5T_STR_NULLPAD);
        const hid_t space = H5Screate(H5S_SCALAR);
        const hid_t a = H5Acreate2(on, name, type, space, H5P_DEFAULT, H5P_DEFAULT);
        const char zero = 0;
        const bool ok = a >= 0 && H5Awrite(a, type, value.empty() ? &zero : value.data()) >= 0;
        H5Aclose(a);
        H5Sclose(space);
        H5Tclose(type);
        return ok;
    }

    bool Release() {
        bool ok = true;
        if (volts_ >= 0) ok = H5Dclose(volts_) >= 0 && ok;
        if (time_ >= 0) ok = H5Dclose(time_) >= 0 && ok;
        if (file_ >= 0) ok = H5Fclose(file_) >= 0 && ok;
        volts_ = time_ = file_ = -1;
        return ok;
    }

    std::string path_;
    double rate_;
    hsize_t cols_;
    hid_t file_ = -1, volts_ = -1, time_ = -1;
    std::vector<double> times_;
};

}  // namespace

// hdf5_none.cpp defines this function and OpenHdf5 too, so a build links one of the two files.
bool Hdf5Available() {
    return true;
}

std::unique_ptr<Writer> OpenHdf5(const std::string& path, const std::string& name,
                                 const RecordingInfo& info) {
    return std::make_unique<Hdf5Writer>(path, name, info);
}

}  // namespace korvat::tool
