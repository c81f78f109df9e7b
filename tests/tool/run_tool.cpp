#include "run_tool.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace korvat::test {

namespace {
// Keeps folder names apart when two Scratch objects in one process read the same clock value.
std::atomic<unsigned> g_count{0};

// Single quotes: the shell expands nothing inside them.
std::string Quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) {
        // A quote cannot stand inside single quotes, so it closes them, adds an escaped quote and
        // opens them again: it's becomes 'it'\''s'.
        if (c == '\'')
            q += "'\\''";
        else
            q += c;
    }
    return q + "'";
}
}  // namespace

std::vector<std::string> ToolRun::ErrLines() const {
    std::vector<std::string> lines;
    std::istringstream in(err);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) lines.push_back(line);
    return lines;
}

Scratch::Scratch() {
    const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    dir_ = std::filesystem::temp_directory_path() /
           ("korvat-tool-" + std::to_string(stamp) + "-" + std::to_string(g_count++));
    std::filesystem::create_directories(dir_);
}

Scratch::~Scratch() {
    // With an error code given, a failed removal is ignored instead of throwing from the
    // destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

std::vector<std::string> Scratch::Files() const {
    std::vector<std::string> names;
    // Leaves out stdout.txt and stderr.txt, along with any other name that begins with std.
    for (const auto& e : std::filesystem::directory_iterator(dir_))
        if (e.path().filename().string().rfind("std", 0) != 0)
            names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

ToolRun Scratch::Run(const std::vector<std::string>& args) const {
    return RunBuild(KORVAT_TOOL, args);
}

ToolRun Scratch::RunBuild(const std::string& program, const std::vector<std::string>& args) const {
    const std::string out = (dir_ / "stdout.txt").string();
    const std::string err = (dir_ / "stderr.txt").string();
    // Run in the folder, so that anything a file name could make a shell do
    // would land there.
    // Appended piecewise: GCC 12 at -O3 warns falsely on "literal" + string.
    std::string cmd = "cd ";
    cmd += Quote(dir_.string());
    cmd += " && ";
    cmd += Quote(program);
    for (const auto& a : args) {
        cmd += ' ';
        cmd += Quote(a);
    }
    cmd += " > ";
    cmd += Quote(out);
    cmd += " 2> ";
    cmd += Quote(err);
    ToolRun r;
    r.status = std::system(cmd.c_str());
    r.code = ExitCode(r.status);
    r.out = ReadFile(out);
    r.err = ReadFile(err);
    std::filesystem::remove(out);
    std::filesystem::remove(err);
    return r;
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace korvat::test
