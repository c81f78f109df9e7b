// The package's exception types and the throw helpers the bindings use.
// Every failure reaches Python as one of these (or a built-in type), with a
// message that says what was wrong.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace korvat::py {

enum class Error {
    kBase,         // KorvatError
    kAddress,      // AddressError: not dotted-decimal IPv4, or not allowed
    kPortInUse,    // PortInUseError: the local port is taken
    kTimeout,      // BoardTimeoutError: no answer or no data in time
    kParameter,    // ParameterError: range, rate, channel, length out of bounds
    kClosed,       // ClosedError: the object was closed
    kNats,         // NatsError: the NATS server cannot be reached or refused a request
    kNatsTimeout,  // StreamTimeoutError: the stream or its metadata did not appear in time
};

// Creates the types as attributes of m.
void RegisterErrors(pybind11::module_& m);

// Sets the Python error and throws pybind11::error_already_set.
[[noreturn]] void Throw(Error kind, const std::string& message);

}  // namespace korvat::py
