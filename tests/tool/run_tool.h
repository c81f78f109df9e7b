// Runs the built korvat executable in a scratch folder and captures what it
// says.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace korvat::test {

struct ToolRun {
    int status = 0;  // 0 for success; anything else is a failure
    int code = -1;   // the exit code; -1 if it did not exit by itself
    std::string out;
    std::string err;
    std::vector<std::string> ErrLines() const;
};

// A korvat run in the background, for tests that signal it. Killed (and
// waited for) if still running when destroyed.
class Background {
  public:
    Background(int pid, std::string out, std::string err);
    ~Background();
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;
    void Signal(int sig) const;
    int Pid() const { return pid_; }
    // What it has written to standard error so far.
    std::string Err() const;
    // Waits up to timeoutMs for the exit; code stays -1 if it did not come.
    ToolRun Wait(int timeoutMs);

  private:
    int pid_;
    std::string out_, err_;
    bool reaped_ = false;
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
    // The same with another build of the tool.
    ToolRun RunBuild(const std::string& program, const std::vector<std::string>& args) const;
    // The same, without waiting for it.
    std::unique_ptr<Background> Start(const std::vector<std::string>& args) const;

  private:
    std::filesystem::path dir_;
};

std::string ReadFile(const std::string& path);
// The exit code in a status from std::system; -1 for a death by a signal.
int ExitCode(int status);

}  // namespace korvat::test
