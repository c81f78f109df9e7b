// Checks of numeric options with messages a user can act on ("--seconds
// must be a positive number of seconds, at most 604800"), for CLI11.
#pragma once

#include <CLI/CLI.hpp>
#include <string>

namespace korvat::tool {

// The longest recording --seconds asks for: a week (longer ones: --continuous).
inline constexpr double kMaxSeconds = 604800;
// The most frames per channel --frames asks for.
inline constexpr double kMaxFrames = 1e9;
// The most rounds per start a simulated board is told to send: as many.
inline constexpr double kMaxRounds = kMaxFrames;

// A finite number of seconds, 0 < value <= max (min < value when min > 0).
CLI::Validator Seconds(const std::string& option, double max, double min = 0);
// A whole number min <= value <= max, written without a sign.
CLI::Validator Count(const std::string& option, const std::string& unit, double max,
                     double min = 1);

}  // namespace korvat::tool
