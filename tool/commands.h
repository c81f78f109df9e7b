// The subcommands of `korvat`. Each adds itself to the application and
// returns what runs it once the command line has been parsed.
#pragma once

#include <functional>
#include <string>
#include <utility>

namespace CLI {
class App;
}

namespace korvat::tool {

struct Command {
    Command(CLI::App* a, std::function<int()> r,
            std::function<bool(const std::string& what)> t = nullptr)
        : app(a), run(std::move(r)), tell(std::move(t)) {}
    CLI::App* app = nullptr;
    std::function<int()> run;  // exit code; throws Failure or acquire::Error
    // Where set, tells an error of the command (its command line's too) in
    // the command's own form and returns true; false leaves it to main.
    std::function<bool(const std::string& what)> tell;
};

Command AddSim(CLI::App& parent);      // run a simulated board
Command AddAcquire(CLI::App& parent);  // record to a file
Command AddBoard(CLI::App& parent);    // one-shot board commands
Command AddInfo(CLI::App& parent);     // what a board says about itself
Command AddPlot(CLI::App& parent);     // picture of a recording
Command AddView(CLI::App& parent);     // live view in a web browser
Command AddRecord(CLI::App& parent);   // record from a NATS stream

}  // namespace korvat::tool
