#include "support/send_hook.h"

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

#include "driver/send_seam.h"

namespace korvat::test {

namespace {
// The hooked objects; few at a time, so a list. A hook runs under the lock,
// so that one removed is never called afterwards.
class Hooks : public detail::SendSeam {
  public:
    bool TakeSend(const CKorvat& k, const unsigned char* data, int len,
                  const KorvatSockAddr& dest) const override {
        std::lock_guard<std::mutex> lock(lock_);
        for (const auto& [object, hook] : hooks_)
            if (object == &k) {
                hook(data, len, dest);
                return true;
            }
        return false;
    }
    void Set(const CKorvat& k, SendHook hook) {
        std::lock_guard<std::mutex> lock(lock_);
        hooks_.erase(std::remove_if(hooks_.begin(), hooks_.end(),
                                    [&](const auto& h) { return h.first == &k; }),
                     hooks_.end());
        if (hook) hooks_.emplace_back(&k, hook);
        // Installed only while an object is hooked: the others send as in
        // the shipped library.
        detail::InstallSendSeam(hooks_.empty() ? nullptr : this);
    }

  private:
    mutable std::mutex lock_;
    std::vector<std::pair<const CKorvat*, SendHook>> hooks_;
};

// For the rest of the process: a send may still be in it as the last hook goes.
Hooks& Installed() {
    static Hooks hooks;
    return hooks;
}
}  // namespace

SendHooked::SendHooked(const CKorvat& k, SendHook::Fn hook, void* user) : k_(k) {
    Installed().Set(k_, SendHook{hook, user});
}
SendHooked::~SendHooked() {
    Installed().Set(k_, SendHook{});
}

}  // namespace korvat::test
