// The options that say how to reach a board, for the commands that talk to
// one: -b/--board, --local-port and --timeout.
#pragma once

#include <string>
#include <vector>

#include "acquire/session.h"
#include "tool/args.h"

namespace CLI {
class App;
}

namespace korvat::tool {

struct BoardOptions {
    std::string board;  // "host:port"; "" for the built-in simulated board where allowed
    unsigned localPort = 0;
    double timeout = 2.0;  // seconds per answer
};

enum class BoardIs {
    kRequired,  // the command needs a real board
    kOptional,  // without --board the command runs a simulated board of its own
};

// Adds the three options to app; timeoutHelp says what --timeout waits for.
// With several, -b may be repeated (one board each) and goes there instead
// of o.board.
void AddBoardOptions(CLI::App& app, BoardOptions& o, BoardIs need, const std::string& timeoutHelp,
                     std::vector<std::string>* several = nullptr);

// The session's options for the board at where, from the local port and the
// time-out given.
acquire::Options SessionOptions(const BoardOptions& o, const HostPort& where);

// What a user is told for a failure to reach a board: the error, and for a
// connect that got no answer also what to check.
std::string Explained(const acquire::Error& e);

}  // namespace korvat::tool
