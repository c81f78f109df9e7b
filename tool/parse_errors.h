// What the tool says about a command line it cannot use, where the
// parser's own words would not tell a user what to change.
#pragma once

#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace korvat::tool {

// "unknown option --second for korvat acquire: did you mean --seconds?"
// for the first word of argv that is no option of the command line's
// (sub)command; "" when every option word is known. For after a parse
// error of the parsed app.
std::string UnknownOption(const CLI::App& app, int argc, const char* const* argv);

// The option of names nearest to typed, "" when none is near enough: a
// mistyped letter or two, or the start of exactly one name.
std::string Nearest(const std::string& typed, const std::vector<std::string>& names);

// The parser's "Value 0 not in range 0.010000 to 86400.000000" as "0 is not
// from 0.01 to 86400" (or "not positive", "below 1"), and "Could not
// convert: --x = v" as "--x: 'v' is not a number it takes", and "--x: 1
// required FLOAT missing" as "--x needs a value (FLOAT)".
std::string PlainParseError(const std::string& what);

}  // namespace korvat::tool
