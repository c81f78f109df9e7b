// One-shot board commands of a connected session.
#include <cstdio>

#include "acquire/session.h"
#include "protocol/socket.h"

namespace korvat::acquire {

namespace {
// One decimal is kept, so 1500 ms reads "1.5".
std::string SecondsText(int ms) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", ms / 1000.0);
    return text;
}

// Checked before anything is sent, so a malformed address never reaches the board.
void RequireIpv4(const std::string& ip) {
    if (!net::ParseIpv4(ip.c_str(), nullptr))
        throw Error(ErrorKind::kAddress, "'" + ip + "' is not a dotted-decimal IPv4 address");
}

// A count the receive thread moves on, read under its lock: the value a
// command's reply is then awaited against.
unsigned Locked(std::mutex& lock, const unsigned& count) {
    std::lock_guard<std::mutex> g(lock);
    return count;
}
}  // namespace

void Session::WaitIpSetted(unsigned before, int timeoutMs, const std::string& what) {
    std::unique_lock<std::mutex> g(replyLock_);
    if (!replyReady_.wait_for(g, std::chrono::milliseconds(timeoutMs),
                              [&] { return ipSetted_ != before || InterruptPending(); }) ||
        ipSetted_ == before) {
        ThrowIfInterrupted("the address-set reply after " + what);
        throw Error(ErrorKind::kTimeout, "no address-set reply from " + board_ + " within " +
                                             SecondsText(timeoutMs) + " s after " + what);
    }
    if (!ipSettedYes_) throw Error(ErrorKind::kRefused, "the board refused " + what);
}

void Session::SetBoardAddress(const std::string& ip, std::uint16_t port, int timeoutMs) {
    RequireConnected();
    RequireIpv4(ip);
    const unsigned before = Locked(replyLock_, ipSetted_);
    const driver::AddressMove undo = core_.MoveBoard(ip, port);
    // The driver follows the board at once; a refusal comes from the old
    // address, which it no longer listens to, and shows as a time-out.
    const std::string old = board_;
    board_ = ip + ":" + std::to_string(port);
    try {
        WaitIpSetted(before, timeoutMs, "the move to " + board_);
    } catch (const Error&) {
        // Not confirmed: the session stays with the board where it was, and
        // nothing more (not even the closing stop) goes to the new address.
        core_.RollBack(undo);
        board_ = old;
        throw;
    }
}

void Session::SetServerAddress(const std::string& ip, std::uint16_t port, int timeoutMs) {
    RequireConnected();
    RequireIpv4(ip);
    const unsigned before = Locked(replyLock_, ipSetted_);
    core_.SetServerAddress(ip, port);
    WaitIpSetted(before, timeoutMs, "the server address " + ip + ":" + std::to_string(port));
}

void Session::SetDigitalOutput(std::uint8_t value) {
    RequireConnected();
    core_.SetDigitalOutput(value);
}

std::uint16_t Session::ReadDigitalInput(int timeoutMs) {
    RequireConnected();
    std::unique_lock<std::mutex> g(replyLock_);
    // Taken under the lock that the wait releases, so no reply slips in uncounted. Only a reply
    // counted after this point ends the wait normally, and diValue_ is read with the lock held
    // again.
    const unsigned before = diReplies_;
    if (!replyReady_.wait_for(g, std::chrono::milliseconds(timeoutMs),
                              [&] { return diReplies_ != before || InterruptPending(); }) ||
        diReplies_ == before) {
        ThrowIfInterrupted("a digital input reply from " + board_);
        throw Error(ErrorKind::kTimeout, "no digital input reply from " + board_ + " within " +
                                             SecondsText(timeoutMs) + " s");
    }
    return diValue_;
}

}  // namespace korvat::acquire
