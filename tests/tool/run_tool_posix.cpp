// Starting and signalling the tool on POSIX systems (the tool tests run
// natively only).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "run_tool.h"

// POSIX leaves it to the program to declare this; Start passes it on so that the tool inherits the
// environment of the tests.
extern char** environ;

namespace korvat::test {

int ExitCode(int status) {
    // std::system returns -1 when it could not start a child, and that value must not be taken
    // apart as a wait status.
    return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

Background::Background(int pid, std::string out, std::string err)
    : pid_(pid), out_(std::move(out)), err_(std::move(err)) {}

Background::~Background() {
    // Once reaped, the process id may belong to another process, so it must not be killed.
    if (reaped_) return;
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
}

void Background::Signal(int sig) const {
    kill(pid_, sig);
}

std::string Background::Err() const {
    return ReadFile(err_);
}

ToolRun Background::Wait(int timeoutMs) {
    ToolRun r;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    int status = 0;
    while (!reaped_) {
        // WNOHANG returns 0 while the tool still runs. The poll comes before the deadline check,
        // so even a timeout of 0 looks once.
        const pid_t got = waitpid(pid_, &status, WNOHANG);
        if (got == pid_) {
            reaped_ = true;
            r.status = status;
            r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            break;
        }
        if (std::chrono::steady_clock::now() >= end) {
            // The process is left unreaped on a timeout, so a later Wait or the destructor can
            // still collect it.
            r.status = -1;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    r.out = ReadFile(out_);
    r.err = ReadFile(err_);
    return r;
}

std::unique_ptr<Background> Scratch::Start(const std::vector<std::string>& args) const {
    const std::string out = (dir_ / "stdout.txt").string();
    const std::string err = (dir_ / "stderr.txt").string();
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&files, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<std::string> words{KORVAT_TOOL};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers lead into the strings of words, which must stay unchanged until the spawn
    // returns.
    argv.reserve(words.size() + 1);
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, KORVAT_TOOL, &files, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&files);
    // posix_spawn returns its error number directly, so any value but 0 means there is no process
    // to own.
    if (rc != 0) throw std::runtime_error("cannot start " + words[0]);
    return std::make_unique<Background>(pid, out, err);
}

}  // namespace korvat::test
