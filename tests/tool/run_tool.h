// Runs the built korvat executable in a scratch folder and captures what it
// says.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace korvat::test {

struct ToolRun {
    int status = 0;  // 0 for success; anything else is a failure
    std::string out;
    std::string err;
    std::vector<std::string> ErrLines() const;
};

class Scratch {
  public:
    Scratch();
    ~Scratch();
    const std::filesystem::path& Dir() const { return dir_; }
    std::string Path(const std::string& name) const { return (dir_ / name).string(); }
    // Names of the files in the folder, sorted.
    std::vector<std::string> Files() const;
    // korvat with args (each quoted for the shell).
    ToolRun Run(const std::vector<std::string>& args) const;

  private:
    std::filesystem::path dir_;
};

std::string ReadFile(const std::string& path);

}  // namespace korvat::test
