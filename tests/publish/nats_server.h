// A nats-server with JetStream for one test: on 127.0.0.1 only, on a port
// it picks itself, its store in the test's folder, stopped by its pid.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace korvat::test {

class NatsServer {
  public:
    // dir: the server's own folder (store, ports file, config, log).
    // extra: more arguments (--auth, --tls...). port 0: any free one.
    NatsServer(std::filesystem::path dir, std::vector<std::string> extra = {}, unsigned port = 0);
    ~NatsServer();
    NatsServer(const NatsServer&) = delete;
    NatsServer& operator=(const NatsServer&) = delete;

    unsigned Port() const { return port_; }
    int Pid() const { return pid_; }  // -1 when stopped
    std::string Url() const { return "nats://127.0.0.1:" + std::to_string(port_); }
    // SIGTERM, then SIGKILL if it lingers; waits for it.
    void Stop();
    void Kill();  // SIGKILL at once
    // Starts again with the same port, store and arguments.
    void Restart();

  private:
    void Launch(unsigned port);
    std::filesystem::path dir_;
    std::vector<std::string> extra_;
    unsigned port_ = 0;
    int pid_ = -1;
};

// A port on 127.0.0.1 that was free a moment ago (for cluster routes, and
// for a server that is not there).
unsigned FreePort();

}  // namespace korvat::test
