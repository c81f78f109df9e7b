// korvat board: one-shot commands to a board.
#include <CLI/CLI.hpp>
#include <cstdio>

#include "acquire/session.h"
#include "tool/args.h"
#include "tool/board_options.h"
#include "tool/commands.h"
#include "tool/interrupt.h"

namespace korvat::tool {

namespace {

// Sends one command to a board and reports the result. AddBoard registers a subcommand for each
// action and keeps the pointers in BoardArgs; RunBoard connects, asks each pointer whether it was
// parsed, runs the matching call and disconnects. The set-ip and set-server commands share one
// address field, which works because only one command is accepted per run. Errors leave as
// exceptions.
struct BoardArgs {
    BoardOptions conn;
    std::string address;  // set-ip, set-server
    unsigned value = 0;   // do
    CLI::App* connect = nullptr;
    CLI::App* setIp = nullptr;
    CLI::App* setServer = nullptr;
    CLI::App* output = nullptr;
    CLI::App* input = nullptr;
};

int RunBoard(const BoardArgs& a) {
    const HostPort board = ParseHostPort(a.conn.board);
    // The new address is checked before anything is sent.
    const bool moves = a.setIp->parsed() || a.setServer->parsed();
    const HostPort to = moves ? ParseHostPort(a.address) : HostPort{};
    const acquire::Options opt = SessionOptions(a.conn, board);
    const int ms = opt.connectTimeoutMs;
    acquire::Session s(opt);
    InterruptWatch watch(s);  // Ctrl-C ends the waits for the board's answers
    s.Connect();
    std::printf("connected to %s\n", a.conn.board.c_str());
    if (a.setIp->parsed()) {
        try {
            s.SetBoardAddress(to.ip, to.port, ms);
        } catch (const acquire::Error& e) {
            // The session is back at the old address (SetBoardAddress rolls
            // an unconfirmed move back).
            if (e.Kind() == acquire::ErrorKind::kInterrupted) throw;
            throw Failure(std::string(e.what()) + "; the board was not moved from " + a.conn.board);
        }
        std::printf("board moved to %s:%u\n", to.ip.c_str(), to.port);
    } else if (a.setServer->parsed()) {
        s.SetServerAddress(to.ip, to.port, ms);
        std::printf("server address set to %s:%u\n", to.ip.c_str(), to.port);
    } else if (a.output->parsed()) {
        s.SetDigitalOutput(static_cast<std::uint8_t>(a.value));
        std::printf("digital output set to 0x%02X\n", a.value);
    } else if (a.input->parsed()) {
        const std::uint16_t di = s.ReadDigitalInput(ms);
        std::printf("digital input 0x%04X (%u)\n", di, di);
    }
    s.Disconnect();
    return 0;
}

}  // namespace

Command AddBoard(CLI::App& parent) {
    auto a = std::make_shared<BoardArgs>();
    CLI::App* app = parent.add_subcommand("board", "One-shot board commands");
    AddBoardOptions(*app, a->conn, BoardIs::kRequired, "Seconds to wait for each answer");
    // Exactly one command must be given. Without this, "korvat board" alone would connect and do
    // nothing, and two commands would fight over the shared address.
    app->require_subcommand(1);
    a->connect = app->add_subcommand("connect", "Connect and report");
    a->setIp = app->add_subcommand("set-ip", "Move the board to a new address");
    a->setIp->add_option("address", a->address, "New address a.b.c.d:port")->required();
    a->setServer = app->add_subcommand("set-server", "Set the address the board reports to");
    a->setServer->add_option("address", a->address, "Server address a.b.c.d:port")->required();
    a->output = app->add_subcommand("do", "Set the digital output");
    a->output->add_option("value", a->value, "Output value 0-255 (0x.. for hex)")
        ->required()
        ->check(CLI::Range(0u, 255u));
    a->input = app->add_subcommand("di", "Wait for the board's digital input word and print it");
    // --board and --timeout may come after the command too.
    for (CLI::App* sub : {a->connect, a->setIp, a->setServer, a->output, a->input})
        sub->fallthrough();
    return {app, [a] { return RunBoard(*a); }};
}

}  // namespace korvat::tool
