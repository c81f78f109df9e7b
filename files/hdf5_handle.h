// An HDF5 identifier that closes itself, with the close that fits its kind.
#pragma once

#include <hdf5.h>

#include <utility>

namespace korvat::files {

// Before the first HDF5 call: errors are ours to report (in one line), and
// the library leaves its clean-up at exit undone, where a file whose writes
// failed (a full disk) would make it crash; the process ends anyway.
inline void PrepareHdf5() {
    static const bool done = [] {
        H5dont_atexit();
        H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
        return true;
    }();
    (void)done;
}

class H5Handle {
  public:
    H5Handle() = default;
    explicit H5Handle(hid_t id) : id_(id) {}
    ~H5Handle() { Close(); }
    H5Handle(H5Handle&& o) noexcept : id_(std::exchange(o.id_, H5I_INVALID_HID)) {}
    H5Handle& operator=(H5Handle&& o) noexcept {
        if (this != &o) {
            Close();
            id_ = std::exchange(o.id_, H5I_INVALID_HID);
        }
        return *this;
    }
    H5Handle(const H5Handle&) = delete;
    H5Handle& operator=(const H5Handle&) = delete;

    hid_t Get() const { return id_; }
    bool Valid() const { return id_ >= 0; }
    explicit operator bool() const { return Valid(); }
    // Closes now; false when HDF5 reports a failure (for a file: the data
    // could not all be written).
    bool Close() {
        if (id_ < 0) return true;
        const hid_t id = std::exchange(id_, H5I_INVALID_HID);
        switch (H5Iget_type(id)) {
            case H5I_FILE:
                return H5Fclose(id) >= 0;  // reports a failed flush
            case H5I_GROUP:
                return H5Gclose(id) >= 0;
            case H5I_DATASET:
                return H5Dclose(id) >= 0;
            case H5I_DATASPACE:
                return H5Sclose(id) >= 0;
            case H5I_DATATYPE:
                return H5Tclose(id) >= 0;
            case H5I_ATTR:
                return H5Aclose(id) >= 0;
            case H5I_GENPROP_LST:
                return H5Pclose(id) >= 0;
            default:
                return H5Idec_ref(id) >= 0;
        }
    }

  private:
    hid_t id_ = H5I_INVALID_HID;
};

}  // namespace korvat::files
