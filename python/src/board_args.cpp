#include "board_args.h"

#include <array>
#include <cmath>
#include <cstdio>

#include "errors.h"
#include "protocol/socket.h"

namespace korvat::py {

std::string Seconds(double s) {
    char text[32];
    std::snprintf(text, sizeof text, "%g s", s);
    return text;
}

int Millis(double seconds) {
    return static_cast<int>(std::lround(seconds * 1000.0));
}

void CheckTimeout(double seconds) {
    if (!(seconds > 0.0) || seconds > 3600.0)
        Throw(Error::kParameter, "timeout must be above 0 and at most 3600 s");
}

void CheckPort(const char* what, int port, bool allowZero) {
    if (port < (allowZero ? 0 : 1) || port > 65535)
        Throw(Error::kParameter, std::string(what) + " " + std::to_string(port) +
                                     " is out of bounds (" + (allowZero ? "0" : "1") + "-65535)");
}

void CheckIpv4(const char* what, const std::string& ip) {
    // A NUL would end the text early: "127.0.0.1\0junk" is not an address.
    if (ip.find('\0') != std::string::npos)
        Throw(Error::kAddress, std::string(what) + " holds a NUL character");
    if (!net::ParseIpv4(ip.c_str(), nullptr))
        Throw(Error::kAddress, std::string(what) + " '" + ip + "' is not dotted-decimal IPv4");
}

void CheckRangeCode(long long code) {
    if (code < 0 || code > 2)
        Throw(Error::kParameter, "range code " + std::to_string(code) + " is out of bounds (0-2)");
}

void CheckRateCode(long long code, double sampleRate) {
    if (code < 0 || code > 3)
        Throw(Error::kParameter, "rate code " + std::to_string(code) + " is out of bounds (0-3)");
    if (!(sampleRate >= 0.0) || !std::isfinite(sampleRate))
        Throw(Error::kParameter, "sample_rate must be a positive number of samples per second");
}

void ThrowAcquire(const acquire::Error& e) {
    Error kind = Error::kBase;
    switch (e.Kind()) {
        case acquire::ErrorKind::kAddress:
            kind = Error::kAddress;
            break;
        case acquire::ErrorKind::kPortInUse:
            kind = Error::kPortInUse;
            break;
        case acquire::ErrorKind::kTimeout:
            kind = Error::kTimeout;
            break;
        case acquire::ErrorKind::kOutOfBounds:
            kind = Error::kParameter;
            break;
        case acquire::ErrorKind::kRefused:
        case acquire::ErrorKind::kInterrupted:  // not from Ctrl-C: that raises its own
        case acquire::ErrorKind::kOther:
            break;
    }
    Throw(kind, e.what());
}

void ThrowClosed() {
    Throw(Error::kClosed, "the board is closed");
}

std::vector<unsigned> CheckChannels(const std::vector<int>& channels) {
    if (channels.empty()) Throw(Error::kParameter, "channels must name at least one channel");
    std::array<bool, acquire::kChannels> seen{};
    std::vector<unsigned> out;
    for (int c : channels) {
        if (c < 1 || c > static_cast<int>(acquire::kChannels))
            Throw(Error::kParameter, "channel " + std::to_string(c) + " is out of bounds (1-32)");
        if (seen[c - 1]) Throw(Error::kParameter, "channel " + std::to_string(c) + " given twice");
        seen[c - 1] = true;
        out.push_back(static_cast<unsigned>(c));
    }
    return out;
}

}  // namespace korvat::py
