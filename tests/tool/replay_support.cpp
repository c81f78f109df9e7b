/*
 * Makes a recording from a simulated board that runs as a process of its own: it picks a free
 * port, starts the board, waits for its address line, acquires from it, then interrupts it and
 * folds its failure into the result.
 */
#include "replay_support.h"

#include <csignal>

#include "support/peer.h"

namespace korvat::test {

ToolRun RecordFromSim(const Scratch& dir, const std::vector<std::string>& simArgs, unsigned range,
                      const std::string& out) {
    std::uint16_t port = 0;
    {
        // The inner scope ends the probe's life, so the port it held is free before the simulator
        // asks for it.
        Peer probe;
        port = probe.Port();
    }
    std::vector<std::string> args = {"sim", "--port", std::to_string(port)};
    args.insert(args.end(), simArgs.begin(), simArgs.end());
    const auto board = dir.Start(args);
    if (!WaitFor(
            [&] {
                return ReadFile(dir.Path("stdout.txt")).find("simulated board at") !=
                       std::string::npos;
            },
            10000)) {
        ToolRun failed = board->Wait(100);
        // Marks the run as failed even if the board has exited with 0 by now.
        failed.status = 1;
        return failed;
    }
    ToolRun r = dir.Run({"acquire", "--board", "127.0.0.1:" + std::to_string(port), "--range",
                         std::to_string(range), "--rate", "2", "--frames", "12", "-o", out});
    board->Signal(SIGINT);
    const ToolRun sim = board->Wait(10000);
    if (sim.code != 0) {
        r.status = 1;
        r.err += sim.err;
    }
    return r;
}

std::vector<std::string> StallingBoard() {
    // A round every 10 ms: about three rounds go unsent.
    return {"--stall-at", "4", "--stall-for", "0.03"};
}

}  // namespace korvat::test
