#include "files/segments.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <system_error>

#include "files/columns_read.h"
#include "files/error.h"
#include "files/recording_place.h"

namespace korvat::files {

namespace {

namespace fs = std::filesystem;

// More segments than a run can make: a name that long is not one of ours.
constexpr std::size_t kMaxDigits = 20;

std::string Numbered(const std::string& stem, std::uint64_t n, const std::string& ext) {
    char num[32];
    std::snprintf(num, sizeof num, ".%04llu", static_cast<unsigned long long>(n));
    return stem + num + ext;
}

}  // namespace

bool Hdf5Name(const std::string& path) {
    std::string ext = fs::path(path).extension().string();
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext == ".h5" || ext == ".hdf5";
}

std::string BoardPath(const std::string& path, std::string* group) {
    const fs::path p(path);
    const std::string ext = p.extension().string(), stem = p.stem().string();
    auto named = [&](const std::string& g) {
        return (p.parent_path() / (stem + "." + g + ext)).string();
    };
    std::error_code ec;
    // The file, or the first segment of a split run of that name.
    auto first = [&](const std::string& name) {
        const fs::path n(name);
        if (fs::is_regular_file(n, ec)) return name;
        const fs::path seg = n.parent_path() / (n.stem().string() + ".0001" + ext);
        return fs::is_regular_file(seg, ec) ? seg.string() : std::string();
    };
    const std::string here = first(path);
    // An HDF5 instrument file holds its boards' groups itself.
    if (!here.empty() && (Hdf5Name(here) || IsHdf5(here))) return path;
    if (!group->empty()) {
        // Only a board's name, so a group cannot lead the path elsewhere.
        if (!GroupProblem(*group, kMaxFileBoards).empty())
            throw Error(path + ": a group is board1, board2, ..., not " + ShownGroup(*group));
        std::string board = named(*group);
        if (first(board).empty() && !here.empty())
            throw Error(path + " is one board's recording, not an instrument's: there is no " +
                        board + " (leave out --group)");
        group->clear();
        return board;
    }
    if (!here.empty() || first(named("board1")).empty()) return path;
    long long boards = 1;
    while (boards < kMaxFileBoards && !first(named("board" + std::to_string(boards + 1))).empty())
        ++boards;
    throw GroupNeeded(path, boards);
}

std::vector<std::string> RecordingFiles(const std::string& path) {
    std::error_code ec;
    if (fs::is_regular_file(path, ec)) return {path};
    const fs::path p(path);
    const std::string ext = p.extension().string();
    const std::string stem = p.stem().string();
    const fs::path folder = p.has_parent_path() ? p.parent_path() : fs::path(".");
    // Number -> name, for the names that are stem.NNNN.ext exactly.
    std::map<std::uint64_t, std::string> found;
    const std::string prefix = stem + ".";
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.size() <= prefix.size() + ext.size() ||
            name.compare(0, prefix.size(), prefix) != 0 ||
            name.compare(name.size() - ext.size(), ext.size(), ext) != 0)
            continue;
        const std::string digits =
            name.substr(prefix.size(), name.size() - prefix.size() - ext.size());
        if (digits.size() < 4 || digits.size() > kMaxDigits ||
            !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
            continue;
        const std::uint64_t n = std::stoull(digits);
        // Only the form the tool writes: run.0002.h5, not run.002.h5 or run.00002.h5.
        if (n == 0 || Numbered(stem, n, ext) != name) continue;
        found[n] = (p.parent_path() / name).string();
    }
    if (found.empty())
        throw Error("cannot read " + path + ": no such file, nor segments " +
                    (p.parent_path() / Numbered(stem, 1, ext)).string() + ", ...");
    std::vector<std::string> files;
    std::uint64_t next = 1;
    for (const auto& [n, name] : found) {
        if (n != next)
            throw Error("segment " + (p.parent_path() / Numbered(stem, next, ext)).string() +
                        " is missing: " + std::to_string(found.size()) +
                        " segments found, numbered up to " + std::to_string(found.rbegin()->first));
        files.push_back(name);
        ++next;
    }
    return files;
}

}  // namespace korvat::files
