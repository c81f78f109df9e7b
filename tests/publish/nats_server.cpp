/*
 * Runs nats-server as a child process and ends it by signal and waitpid. The constructor and
 * Restart both go through Launch, which spawns the process and polls the ports file it writes
 * until a client port can be read. Stop and Kill reap the child and set pid_ to -1, which makes a
 * second call do nothing. port_ outlives a stop, so Restart can ask for the same port again.
 */
#include "nats_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace korvat::test {

NatsServer::NatsServer(std::filesystem::path dir, std::vector<std::string> extra, unsigned port)
    : dir_(std::move(dir)), extra_(std::move(extra)) {
    std::filesystem::create_directories(dir_);
    Launch(port);
}

NatsServer::~NatsServer() {
    Stop();
}

void NatsServer::Launch(unsigned port) {
    const std::filesystem::path ports = dir_ / "ports";
    // Launch takes a match in this folder as the sign that the server listens. A file left by the
    // previous run would end the wait before the new process is up.
    std::filesystem::remove_all(ports);
    std::filesystem::create_directories(ports);
    std::vector<std::string> words{"nats-server", "-a", "127.0.0.1", "-p",
                                   port ? std::to_string(port) : "-1", "--ports_file_dir",
                                   ports.string(), "-js", "-sd", (dir_ / "store").string()};
    words.insert(words.end(), extra_.begin(), extra_.end());
    std::vector<char*> argv;
    // argv holds pointers into the strings of words, so words must not change from here until the
    // spawn.
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    const std::string log = (dir_ / "server.log").string();
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    // File actions run in the order they were added: stdout is opened on the log first, then
    // stderr is made a copy of it. O_APPEND keeps the log of earlier launches after a Restart.
    posix_spawn_file_actions_adddup2(&files, 1, 2);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, "nats-server", &files, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&files);
    if (rc != 0) throw std::runtime_error("cannot start nats-server");
    pid_ = pid;
    // The ports file appears once it listens; JetStream is up a little later.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    const std::regex client("(?:nats|tls)://127\\.0\\.0\\.1:([0-9]+)");
    while (std::chrono::steady_clock::now() < until) {
        for (const auto& e : std::filesystem::directory_iterator(ports)) {
            std::ifstream in(e.path());
            std::stringstream text;
            text << in.rdbuf();
            std::smatch m;
            const std::string s = text.str();
            if (std::regex_search(s, m, client)) {
                port_ = static_cast<unsigned>(std::stoul(m[1]));
                return;
            }
        }
        int status = 0;
        // This call also reaps the child, so pid_ is cleared before the throw and no later signal
        // can reach a reused pid.
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            // Its last words: the test's folder may be gone when this is read.
            std::ifstream in(log);
            std::string last;
            for (std::string l; std::getline(in, l);)
                if (!l.empty()) last = l;
            throw std::runtime_error("nats-server ended at once: " + last);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    Kill();
    throw std::runtime_error("nats-server did not start within 20 s");
}

void NatsServer::Stop() {
    if (pid_ < 0) return;
    kill(pid_, SIGTERM);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) != pid_) {
        if (std::chrono::steady_clock::now() >= until) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = -1;
}

void NatsServer::Kill() {
    if (pid_ < 0) return;
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
}

void NatsServer::Restart() {
    Stop();
    Launch(port_);
}

unsigned FreePort() {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // sin_port stays 0, which lets the kernel choose; getsockname then reads the choice back.
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &n) != 0)
        throw std::runtime_error("no free port");
    close(s);
    return ntohs(a.sin_port);
}

}  // namespace korvat::test
