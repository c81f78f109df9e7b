// A function with the user value it is called with: how the library's
// callbacks and sinks are registered, kept and raised. Plain data, so a slot
// can be constant-initialised and copied out from under a lock before the
// call.
#pragma once

namespace korvat {

template <typename... Args>
struct Slot {
    using Fn = void (*)(void* user, Args...);

    Fn fn = nullptr;
    void* user = nullptr;

    explicit operator bool() const { return fn != nullptr; }
    // Calls fn with the user value first; an empty slot does nothing.
    void operator()(Args... args) const {
        if (fn != nullptr) fn(user, args...);
    }

    // A slot that calls Method on object.
    template <auto Method, typename T>
    static Slot Bind(T* object) {
        return {&Trampoline<Method, T>, object};
    }

  private:
    template <auto Method, typename T>
    static void Trampoline(void* user, Args... args) {
        (static_cast<T*>(user)->*Method)(args...);
    }
};

}  // namespace korvat
