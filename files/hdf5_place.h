// Where an HDF5 recording's datasets are: the file's root, or one board's
// group (/board1, /board2, ...) of an instrument file, which keeps what its
// boards share in attributes at the root.
#pragma once

#include <string>

#include "files/hdf5_handle.h"

namespace korvat::files {

class Hdf5Place {
  public:
    // group: "" for a single board's file, else "boardN". Throws Error for a
    // file HDF5 cannot open, GroupNeeded for an instrument file without a
    // group, and Error for a group the file does not have or a group given
    // for a single board's file.
    Hdf5Place(const std::string& path, const std::string& group);

    // The file or group holding volts, time, the per-round datasets and the
    // board's own attributes.
    hid_t Data() const { return group_ ? group_.Get() : file_.Get(); }
    hid_t Root() const { return file_.Get(); }
    // Where attribute name is: the group where it has it, else the root.
    hid_t Holder(const char* name) const;
    bool Grouped() const { return static_cast<bool>(group_); }
    // "PATH" or "PATH group boardN", for messages.
    const std::string& Name() const { return name_; }

  private:
    H5Handle file_, group_;
    std::string name_;
};

}  // namespace korvat::files
