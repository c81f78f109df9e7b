#include "files/hdf5_place.h"

#include <cstdint>

#include "files/error.h"
#include "files/recording_place.h"

namespace korvat::files {

namespace {

// The boards an instrument file says it holds; 0 for a single board's file.
long long Boards(hid_t root, const std::string& path) {
    if (H5Aexists(root, "boards") <= 0) return 0;
    const H5Handle a(H5Aopen(root, "boards", H5P_DEFAULT));
    const H5Handle type(a ? H5Aget_type(a.Get()) : H5I_INVALID_HID);
    const H5Handle space(a ? H5Aget_space(a.Get()) : H5I_INVALID_HID);
    std::int64_t n = 0;
    if (!type || !space || H5Tget_class(type.Get()) != H5T_INTEGER ||
        H5Sget_simple_extent_npoints(space.Get()) != 1 ||
        H5Aread(a.Get(), H5T_NATIVE_INT64, &n) < 0 || n < 1 || n > kMaxFileBoards)
        throw Error(path + ": attribute boards is not a number of boards (1-" +
                    std::to_string(kMaxFileBoards) + ")");
    return n;
}

}  // namespace

Hdf5Place::Hdf5Place(const std::string& path, const std::string& group) : name_(path) {
    PrepareHdf5();
    file_ = H5Handle(H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT));
    if (!file_) throw Error("cannot read " + path + " (HDF5 could not open it)");
    const long long boards = Boards(file_.Get(), path);
    if (boards == 0) {
        if (!group.empty())
            throw Error(path +
                        " is one board's recording, not an instrument's: it has no groups "
                        "(leave out --group)");
        return;
    }
    if (group.empty()) throw GroupNeeded(path, boards);
    if (std::string p = GroupProblem(group, boards); !p.empty()) throw Error(path + ": " + p);
    if (H5Lexists(file_.Get(), group.c_str(), H5P_DEFAULT) <= 0)
        throw Error(path + " says it holds " + std::to_string(boards) +
                    " boards but has no group " + group);
    group_ = H5Handle(H5Gopen2(file_.Get(), group.c_str(), H5P_DEFAULT));
    if (!group_) throw Error(path + ": " + group + " is not a group");
    name_ = path + " group " + group;
}

hid_t Hdf5Place::Holder(const char* name) const {
    if (group_ && H5Aexists(group_.Get(), name) > 0) return group_.Get();
    return file_.Get();
}

}  // namespace korvat::files
