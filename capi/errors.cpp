/*
 * Keeps the last failure of each thread and turns C++ exceptions into status codes. A function
 * that finds an error calls Fail itself; one that throws under Guard lands in
 * FromCurrentException, which picks a status and passes it to Fail. Success records nothing, so an
 * old error stays until the next failure and has meaning just after a call that returned one.
 */
#include "capi/errors.h"

#include <exception>
#include <new>

#include "acquire/session.h"

namespace korvat::capi {

namespace {

struct LastError {
    korvat_status status = KORVAT_OK;
    std::string message;
};

thread_local LastError t_last;

korvat_status FromKind(acquire::ErrorKind kind) {
    switch (kind) {
        case acquire::ErrorKind::kAddress:
            return KORVAT_ERROR_ADDRESS;
        case acquire::ErrorKind::kPortInUse:
            return KORVAT_ERROR_PORT_IN_USE;
        case acquire::ErrorKind::kTimeout:
            return KORVAT_ERROR_TIMEOUT;
        case acquire::ErrorKind::kOutOfBounds:
            return KORVAT_ERROR_OUT_OF_BOUNDS;
        case acquire::ErrorKind::kRefused:
            return KORVAT_ERROR_REFUSED;
        case acquire::ErrorKind::kInterrupted:
            return KORVAT_ERROR_STATE;
        case acquire::ErrorKind::kOther:
            break;
    }
    return KORVAT_ERROR_OTHER;
}

}  // namespace

korvat_status Fail(korvat_status status, const std::string& message) {
    try {
        // Copying may need memory and throw; the status is stored after the try so that it is kept
        // either way.
        t_last.message = message;
    } catch (...) {
        t_last.message.clear();  // out of memory: the status still says what
    }
    t_last.status = status;
    return status;
}

korvat_status FromCurrentException() noexcept {
    try {
        // Throws the exception being handled once more to sort it by type, so this has to be
        // called from within a catch block; elsewhere it would end the program.
        throw;
    } catch (const acquire::Error& e) {
        return Fail(FromKind(e.Kind()), e.what());
    } catch (const std::bad_alloc&) {
        // Caught ahead of std::exception, its base, which would otherwise take it.
        return Fail(KORVAT_ERROR_NO_MEMORY, "out of memory");
    } catch (const std::exception& e) {
        return Fail(KORVAT_ERROR_OTHER, e.what());
    } catch (...) {
        return Fail(KORVAT_ERROR_OTHER, "unknown failure");
    }
}

}  // namespace korvat::capi

extern "C" {

KORVAT_DAQ_API korvat_status KORVAT_DAQ_CALL korvat_last_error(void) {
    return korvat::capi::t_last.status;
}

KORVAT_DAQ_API const char* KORVAT_DAQ_CALL korvat_last_error_message(void) {
    // Points into this thread's own string: the next failure on the thread may change or free it,
    // so callers copy what they keep.
    return korvat::capi::t_last.message.c_str();
}

KORVAT_DAQ_API const char* KORVAT_DAQ_CALL korvat_status_name(korvat_status status) {
    switch (status) {
        case KORVAT_OK:
            return "ok";
        case KORVAT_ERROR_ARGUMENT:
            return "bad argument";
        case KORVAT_ERROR_ADDRESS:
            return "bad address";
        case KORVAT_ERROR_PORT_IN_USE:
            return "port in use";
        case KORVAT_ERROR_TIMEOUT:
            return "timeout";
        case KORVAT_ERROR_OUT_OF_BOUNDS:
            return "out of bounds";
        case KORVAT_ERROR_REFUSED:
            return "refused";
        case KORVAT_ERROR_STATE:
            return "not now";
        case KORVAT_ERROR_END:
            return "end";
        case KORVAT_ERROR_STALLED:
            return "stalled";
        case KORVAT_ERROR_NO_MEMORY:
            return "out of memory";
        case KORVAT_ERROR_OTHER:
            return "other";
    }
    return "unknown status";
}

}  // extern "C"
