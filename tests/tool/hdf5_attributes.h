// Attributes of an HDF5 recording read back through the HDF5 library, as
// any layout korvat has written stores them.
#pragma once

#include <gtest/gtest.h>
#include <hdf5.h>

#include <string>
#include <vector>

namespace korvat::test {

// A string attribute, fixed-length (layouts 1 and 2) or variable-length
// (layout 3); "(none)" where there is no such attribute.
inline std::string StringAttribute(hid_t on, const char* name) {
    if (H5Aexists(on, name) <= 0) return "(none)";
    const hid_t a = H5Aopen(on, name, H5P_DEFAULT);
    const hid_t t = H5Aget_type(a);
    std::string s;
    if (H5Tis_variable_str(t) > 0) {
        const hid_t mem = H5Tcopy(H5T_C_S1);
        H5Tset_size(mem, H5T_VARIABLE);
        H5Tset_cset(mem, H5Tget_cset(t));
        char* text = nullptr;
        if (H5Aread(a, mem, &text) >= 0 && text) s = text;
        H5free_memory(text);
        H5Tclose(mem);
    } else {
        s.assign(H5Tget_size(t), '\0');
        H5Aread(a, t, s.data());
        s = s.c_str();
    }
    H5Tclose(t);
    H5Aclose(a);
    return s;
}

// An array attribute of variable-length strings (layout 3); empty where
// there is no such attribute.
inline std::vector<std::string> StringsAttribute(hid_t on, const char* name) {
    std::vector<std::string> out;
    if (H5Aexists(on, name) <= 0) return out;
    const hid_t a = H5Aopen(on, name, H5P_DEFAULT);
    const hid_t space = H5Aget_space(a);
    std::vector<char*> texts(static_cast<std::size_t>(H5Sget_simple_extent_npoints(space)));
    const hid_t mem = H5Tcopy(H5T_C_S1);
    H5Tset_size(mem, H5T_VARIABLE);
    H5Tset_cset(mem, H5T_CSET_UTF8);
    if (!texts.empty() && H5Aread(a, mem, texts.data()) >= 0)
        for (char* t : texts) {
            out.emplace_back(t ? t : "");
            H5free_memory(t);
        }
    H5Tclose(mem);
    H5Sclose(space);
    H5Aclose(a);
    return out;
}

// A scalar attribute read as type.
template <typename T>
T Scalar(hid_t on, const char* name, hid_t type) {
    T v{};
    const hid_t a = H5Aopen(on, name, H5P_DEFAULT);
    EXPECT_GE(a, 0) << name;
    H5Aread(a, type, &v);
    H5Aclose(a);
    return v;
}

inline double DoubleAttribute(hid_t on, const char* name) {
    return Scalar<double>(on, name, H5T_NATIVE_DOUBLE);
}

// An array attribute of numbers as doubles; empty where there is none.
inline std::vector<double> DoublesAttribute(hid_t on, const char* name) {
    std::vector<double> out;
    if (H5Aexists(on, name) <= 0) return out;
    const hid_t a = H5Aopen(on, name, H5P_DEFAULT);
    const hid_t space = H5Aget_space(a);
    out.resize(static_cast<std::size_t>(H5Sget_simple_extent_npoints(space)));
    if (!out.empty()) H5Aread(a, H5T_NATIVE_DOUBLE, out.data());
    H5Sclose(space);
    H5Aclose(a);
    return out;
}

}  // namespace korvat::test
