// korvat._korvat.Subscription in a module built without the NATS client:
// there, and saying why it cannot be used.
#include <pybind11/pybind11.h>

#include "bindings.h"
#include "errors.h"

namespace korvat::py {

namespace pyb = pybind11;

namespace {
struct Subscription {};
}  // namespace

void BindSubscription(pyb::module_& m) {
    m.attr("HAVE_NATS") = false;
    pyb::class_<Subscription>(m, "Subscription").def(pyb::init([](pyb::args, const pyb::kwargs&) {
        Throw(Error::kBase,
              "this korvat was built without the NATS client library (Debian: libnats-dev): "
              "korvat.subscribe() is not available");
        return Subscription{};
    }));
}

}  // namespace korvat::py
