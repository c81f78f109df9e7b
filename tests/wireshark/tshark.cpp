#include "tshark.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace korvat::test {

namespace {

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Empty parts are kept, so "a", two tabs and "b" give three parts and each column stays under its
// own field name. Empty text gives one empty part.
std::vector<std::string> Split(const std::string& line, char sep) {
    std::vector<std::string> parts;
    std::string::size_type start = 0;
    for (;;) {
        const auto end = line.find(sep, start);
        parts.push_back(line.substr(start, end - start));
        if (end == std::string::npos) return parts;
        start = end + 1;
    }
}

// Runs argv with standard output and error into files; its exit status, or
// -1 if it could not be started.
int Run(const std::vector<std::string>& argv, const std::string& out, const std::string& err) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // One element more than argv, left null, because posix_spawn finds the end of the list by it.
    std::vector<char*> args(argv.size() + 1, nullptr);
    std::transform(argv.begin(), argv.end(), args.begin(),
                   [](const std::string& a) { return const_cast<char*>(a.c_str()); });
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    // A child ended by a signal has no exit status and also gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A korvat.lua in one of the folders tshark loads Lua plugins from (an
// installed package, a user's copy), or "". tshark refuses to load a second
// copy of the protocol beside it.
std::string InstalledDissector() {
    static const std::string found = [] {
        ScratchDir dir;
        if (Run({TsharkPath(), "-G", "folders"}, dir.File("folders"), dir.File("err")) != 0)
            return std::string();
        for (const auto& line : Split(ReadAll(dir.File("folders")), '\n')) {
            if (line.find("Lua Plugins:") == std::string::npos) continue;
            const auto tab = line.find('\t');
            if (tab == std::string::npos) continue;
            const std::string script = line.substr(tab + 1) + "/korvat.lua";
            if (::access(script.c_str(), R_OK) == 0) return script;
        }
        return std::string();
    }();
    return found;
}

}  // namespace

const std::string& TsharkPath() {
    static const std::string path = [] {
        const std::string p = KORVAT_TSHARK;
        return !p.empty() && ::access(p.c_str(), X_OK) == 0 ? p : std::string();
    }();
    return path;
}

Decoded Decode(const std::string& pcap, const std::vector<std::string>& fields,
               const std::vector<std::string>& options) {
    Decoded d;
    std::vector<std::string> argv = {TsharkPath(), "-n", "-r", pcap};
    const std::string installed = InstalledDissector();
    if (installed.empty()) {
        argv.insert(argv.begin() + 2, {"-X", std::string("lua_script:") + KORVAT_DISSECTOR});
    } else if (ReadAll(installed) != ReadAll(KORVAT_DISSECTOR)) {
        // Testing the installed copy would pass or fail for the wrong file.
        d.errors = "tshark loads another korvat.lua, " + installed +
                   ", which is not this tree's; remove it to test this tree (apt-get remove "
                   "korvat-wireshark if the package put it there)\n";
        return d;
    }
    argv.insert(argv.end(), options.begin(), options.end());
    argv.insert(argv.end(), {"-T", "fields", "-E", "header=n", "-E", "separator=/t", "-E",
                             "occurrence=a", "-E", "aggregator=|"});
    std::vector<std::string> names = fields;
    names.emplace_back("_ws.expert.message");
    for (const auto& n : names) {
        argv.emplace_back("-e");
        argv.push_back(n);
    }
    const std::string out = pcap + ".fields";
    const std::string err = pcap + ".stderr";
    const int status = Run(argv, out, err);
    if (status != 0) d.errors += "tshark exited with status " + std::to_string(status) + "\n";
    for (const auto& line : Split(ReadAll(err), '\n')) {
        // Expected wherever tests run as root; says nothing about the decode.
        if (line.empty() || line.find("Running as user") != std::string::npos) continue;
        d.errors += line + "\n";
    }
    std::istringstream lines(ReadAll(out));
    std::string line;
    while (std::getline(lines, line)) {
        const auto values = Split(line, '\t');
        Row row;
        for (std::size_t k = 0; k < names.size() && k < values.size(); ++k)
            if (!values[k].empty()) row[names[k]] = values[k];
        if (row.count("_ws.expert.message") != 0 &&
            row["_ws.expert.message"].find("Lua Error") != std::string::npos)
            d.errors += "packet " + std::to_string(d.rows.size() + 1) + ": " +
                        row["_ws.expert.message"] + "\n";
        d.rows.push_back(std::move(row));
    }
    return d;
}

ScratchDir::ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "korvat-ws-XXXXXX").string();
    // mkdtemp replaces the X's in place, so pattern then holds the real name.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("no scratch directory");
    path_ = pattern;
}

ScratchDir::~ScratchDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

}  // namespace korvat::test
