// Datasets of an HDF5 file read back through the HDF5 library, for the
// tests of the writers and of the tool's recordings.
#pragma once

#include <gtest/gtest.h>
#include <hdf5.h>

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

namespace korvat::test {

// A dataset read whole (row after row), and its extent into dims if given.
template <typename T>
std::vector<T> Dataset(hid_t f, const char* name, hid_t type,
                       std::vector<hsize_t>* dims = nullptr) {
    const hid_t d = H5Dopen2(f, name, H5P_DEFAULT);
    EXPECT_GE(d, 0) << name;
    if (d < 0) return {};
    const hid_t space = H5Dget_space(d);
    hsize_t n[2] = {1, 1};
    const int rank = H5Sget_simple_extent_ndims(space);
    H5Sget_simple_extent_dims(space, n, nullptr);
    if (dims) dims->assign(n, n + std::max(rank, 0));
    std::vector<T> out(static_cast<std::size_t>(H5Sget_simple_extent_npoints(space)));
    if (!out.empty()) {
        EXPECT_GE(H5Dread(d, type, H5S_ALL, H5S_ALL, H5P_DEFAULT, out.data()), 0) << name;
    }
    H5Sclose(space);
    H5Dclose(d);
    return out;
}

// How many filters a dataset names, and deflate's level (-1 without it).
inline std::pair<int, int> Filters(hid_t f, const char* name) {
    const hid_t d = H5Dopen2(f, name, H5P_DEFAULT);
    const hid_t p = H5Dget_create_plist(d);
    const int n = H5Pget_nfilters(p);
    int level = -1;
    for (int k = 0; k < n; ++k) {
        unsigned flags = 0, cd[4] = {};
        std::size_t ncd = 4;
        if (H5Pget_filter2(p, static_cast<unsigned>(k), &flags, &ncd, cd, 0, nullptr, nullptr) ==
            H5Z_FILTER_DEFLATE)
            level = static_cast<int>(cd[0]);
    }
    H5Pclose(p);
    H5Dclose(d);
    return {n, level};
}

}  // namespace korvat::test
