/*
 * Creates the package's Python exception classes while the module is being initialised and keeps
 * their pointers in a table indexed by Error. RegisterErrors fills the table through Make; Throw
 * looks a type up there, sets the Python error and unwinds with a C++ exception that pybind11
 * turns back into it. RegisterErrors therefore has to run before the first Throw, and both need
 * the GIL.
 */
#include "errors.h"

#include <array>

namespace korvat::py {

namespace pyb = pybind11;

namespace {
// Owned by the module, which lives as long as the interpreter.
std::array<PyObject*, 8> g_types{};

// The new type starts with one reference, which the returned raw pointer keeps; add_object takes a
// second one for the module. The table's entry thus stays valid even if the attribute is deleted
// from the module.
PyObject* Make(pyb::module_& m, const char* name, const char* doc, pyb::tuple bases) {
    const std::string qualified = std::string("korvat.") + name;
    PyObject* type = PyErr_NewExceptionWithDoc(qualified.c_str(), doc, bases.ptr(), nullptr);
    if (type == nullptr) throw pyb::error_already_set();
    m.add_object(name, pyb::reinterpret_borrow<pyb::object>(type));
    return type;
}
}  // namespace

void RegisterErrors(pyb::module_& m) {
    PyObject* base = Make(m, "KorvatError", "Base of every error the korvat package raises.",
                          pyb::make_tuple(pyb::handle(PyExc_Exception)));
    // Two bases let a caller catch AddressError, say, either as KorvatError or as the built-in
    // ValueError.
    auto with = [base](PyObject* builtin) {
        return pyb::make_tuple(pyb::handle(base), pyb::handle(builtin));
    };
    // A new Error value needs an entry here and a larger g_types: Throw indexes the table without
    // a check.
    g_types[static_cast<int>(Error::kBase)] = base;
    g_types[static_cast<int>(Error::kAddress)] =
        Make(m, "AddressError",
             "An address that is not dotted-decimal IPv4 text, or one that is not allowed.",
             with(PyExc_ValueError));
    g_types[static_cast<int>(Error::kPortInUse)] =
        Make(m, "PortInUseError", "The local UDP port is already bound by another socket.",
             with(PyExc_OSError));
    g_types[static_cast<int>(Error::kTimeout)] =
        Make(m, "BoardTimeoutError",
             "The board did not answer in time (connect, address change, digital input) or sent no "
             "data.",
             with(PyExc_TimeoutError));
    g_types[static_cast<int>(Error::kParameter)] =
        Make(m, "ParameterError",
             "A range, rate, channel, duration or count outside what the board accepts.",
             with(PyExc_ValueError));
    g_types[static_cast<int>(Error::kClosed)] =
        Make(m, "ClosedError", "The board or simulator has been closed.",
             pyb::make_tuple(pyb::handle(base)));
    PyObject* nats =
        Make(m, "NatsError", "The NATS server cannot be reached, or refused what was asked of it.",
             with(PyExc_ConnectionError));
    g_types[static_cast<int>(Error::kNats)] = nats;
    // Derives from NatsError rather than directly from the base, so a handler for NatsError also
    // catches this timeout.
    g_types[static_cast<int>(Error::kNatsTimeout)] =
        Make(m, "StreamTimeoutError",
             "The JetStream stream, or its metadata, did not appear within the time allowed.",
             pyb::make_tuple(pyb::handle(nats), pyb::handle(PyExc_TimeoutError)));
}

void Throw(Error kind, const std::string& message) {
    PyErr_SetString(g_types[static_cast<int>(kind)], message.c_str());
    throw pyb::error_already_set();
}

}  // namespace korvat::py
