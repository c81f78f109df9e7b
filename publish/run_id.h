// A run's id: 16 random bytes made at each start of an acquisition, carried
// by every message of the run and written into every file of it, so that
// rounds are never taken for another run's and files of one run can be
// matched (docs/stream-format.md).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace korvat::publish {

inline constexpr std::size_t kRunIdBytes = 16;
using RunId = std::array<std::uint8_t, kRunIdBytes>;

/// A new id from the platform's random source.
RunId NewRunId();
/// 32 lowercase hex digits.
std::string RunIdHex(const RunId& id);
/// False for anything but 32 hex digits.
bool ParseRunId(std::string_view hex, RunId* id);

}  // namespace korvat::publish
