#include "tool/board_options.h"

#include <CLI/CLI.hpp>

#include "tool/checks.h"

namespace korvat::tool {

void AddBoardOptions(CLI::App& app, BoardOptions& o, BoardIs need, const std::string& timeoutHelp,
                     std::vector<std::string>* several) {
    const std::string help =
        need == BoardIs::kRequired
            ? "Board address host:port"
            : "Board address host:port (default: a simulated board in this process)";
    CLI::Option* board =
        several == nullptr
            ? app.add_option("-b,--board", o.board, help)
            : app.add_option("-b,--board", *several,
                             help + "; repeat it to record several boards as one instrument")
                  ->type_name("HOST:PORT");
    if (need == BoardIs::kRequired) board->required();
    app.add_option("--local-port", o.localPort, "Local UDP port (default: any free one)")
        ->check(CLI::Range(0u, 65535u));
    app.add_option("--timeout", o.timeout, timeoutHelp)
        ->check(Seconds("--timeout", 600, 0.05))
        ->capture_default_str();
}

acquire::Options SessionOptions(const BoardOptions& o, const HostPort& where) {
    acquire::Options opt;
    opt.boardIp = where.ip;
    opt.boardPort = where.port;
    // The range check on --local-port makes this narrowing lossless.
    opt.localPort = static_cast<std::uint16_t>(o.localPort);
    // Seconds to milliseconds: 2.0 becomes 2000, and the limit of 600 gives 600000, which fits an
    // int.
    opt.connectTimeoutMs = static_cast<int>(o.timeout * 1000);
    return opt;
}

std::string Explained(const acquire::Error& e) {
    std::string what = e.what();
    // The session's words for a connect without an answer (a reconnect's too).
    if (e.Kind() == acquire::ErrorKind::kTimeout && what.rfind("no connect answer", 0) == 0)
        what +=
            ": check the board's address and port, that its server address is this "
            "machine (korvat board set-server), and that no firewall drops UDP between them";
    return what;
}

}  // namespace korvat::tool
