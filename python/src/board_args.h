// What the board's calls take from Python, checked before anything reaches
// the session, and how the session's failures become the package's
// exceptions.
#pragma once

#include <string>
#include <vector>

#include "acquire/session.h"

namespace korvat::py {

// "0.5 s", "3 s"
std::string Seconds(double s);
int Millis(double seconds);

void CheckTimeout(double seconds);
void CheckPort(const char* what, int port, bool allowZero);
void CheckIpv4(const char* what, const std::string& ip);
void CheckRangeCode(long long code);
void CheckRateCode(long long code, double sampleRate);
// Channels 1-32, each once; as the library takes them.
std::vector<unsigned> CheckChannels(const std::vector<int>& channels);

// Turns an acquisition failure into the package's exception.
[[noreturn]] void ThrowAcquire(const acquire::Error& e);
[[noreturn]] void ThrowClosed();

}  // namespace korvat::py
