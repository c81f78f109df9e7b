// The C interface's errors: the last one per thread, and the wall that keeps
// every C++ exception on this side of the interface.
#pragma once

#include <string>

#include "korvat/korvat_c.h"

namespace korvat::capi {

// Records status and message as this thread's last error; returns status.
korvat_status Fail(korvat_status status, const std::string& message);

// Runs body (returning a korvat_status) and turns whatever it throws into
// this thread's last error.
template <class Body>
korvat_status Guard(Body&& body) noexcept;

korvat_status FromCurrentException() noexcept;

template <class Body>
korvat_status Guard(Body&& body) noexcept {
    try {
        return body();
    } catch (...) {
        return FromCurrentException();
    }
}

}  // namespace korvat::capi
