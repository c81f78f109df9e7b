/*
 * Builds the validators that check numeric option values during parsing. Each composes its message
 * once and returns it for a bad value, or an empty string, which CLI11 takes as accepted.
 */
#include "tool/checks.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace korvat::tool {

namespace {
// Drops trailing zeros, so limits read as "600" and "0.05".
std::string Number(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.15g", v);
    return text;
}

// The whole text as a number; NaN for anything else (from_chars takes no
// sign, spaces or trailing text).
double Parse(const std::string& s) {
    double v = NAN;
    const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    return r.ec == std::errc{} && r.ptr == s.data() + s.size() ? v : NAN;
}
}  // namespace

CLI::Validator Seconds(const std::string& option, double max, double min) {
    std::string what = option + " must be a positive number of seconds";
    if (min > 0) what = option + " must be a number of seconds of at least " + Number(min);
    what += ", at most " + Number(max);
    return CLI::Validator(
        [what, max, min](std::string& s) -> std::string {
            const double v = Parse(s);
            // from_chars also reads "inf" and "nan", hence the isfinite test, which refuses
            // Parse's NaN for unreadable text too.
            return std::isfinite(v) && v > 0 && v >= min && v <= max ? std::string() : what;
        },
        "SECONDS");
}

CLI::Validator Count(const std::string& option, const std::string& unit, double max, double min) {
    const std::string what = option + " must be a whole number of " + unit + " from " +
                             Number(min) + " to " + Number(max);
    return CLI::Validator(
        [what, max, min](std::string& s) -> std::string {
            const double v = Parse(s);
            // The digits-only test refuses spellings such as "1e3" or "5.0", which are whole
            // numbers by value and would pass the others.
            return std::isfinite(v) && v >= min && v <= max && v == std::floor(v) &&
                           s.find_first_not_of("0123456789") == std::string::npos
                       ? std::string()
                       : what;
        },
        "N");
}

}  // namespace korvat::tool
