// Attributes of an HDF5 recording read back through the HDF5 library, as
// any layout korvat has written stores them.
#pragma once

#include <hdf5.h>

#include <string>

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

}  // namespace korvat::test
