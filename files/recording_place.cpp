#include "files/recording_place.h"

#include <algorithm>

namespace korvat::files {

namespace {

std::string Choices(long long boards) {
    return boards == 1 ? std::string("board1") : "board1..board" + std::to_string(boards);
}

}  // namespace

GroupNeeded::GroupNeeded(const std::string& path, long long boards)
    : Error(path + " holds " + std::to_string(boards) + " boards: choose one with --group " +
            Choices(boards)),
      path_(path),
      boards_(boards) {}

void RefuseCsvGroup(const std::string& path, const std::string& group) {
    if (!group.empty())
        throw Error(path +
                    " is a CSV file, which holds one board: a group is for HDF5 instrument "
                    "files (leave out --group)");
}

std::string ShownGroup(const std::string& group) {
    const bool showable = group.size() <= 32 && std::all_of(group.begin(), group.end(), [](char c) {
                              return c > ' ' && c <= '~';
                          });
    return showable ? group : std::string("of that name");
}

std::string GroupProblem(const std::string& group, long long boards) {
    const std::string digits = group.size() > 5 ? group.substr(5) : "";
    const bool form =
        group.compare(0, 5, "board") == 0 && !digits.empty() && digits.size() <= 3 &&
        digits[0] != '0' &&
        std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (form && std::stoll(digits) <= boards) return {};
    return "no group " + ShownGroup(group) + ": it holds " + std::to_string(boards) +
           (boards == 1 ? " board (" : " boards (") + Choices(boards) + ")";
}

}  // namespace korvat::files
