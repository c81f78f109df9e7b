// Simulated boards on loopback, started here, for the instrument's tests;
// and whether they kept their pace. On a loaded machine (a sanitizer build
// beside other builds) a board can send its rounds late, which the host sees
// as a slower clock: tests judge a clock's figures only where it kept up.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "sim/simulator.h"

namespace korvat::test {

// "" when the board kept its pace; else why its clock cannot be judged.
inline std::string PaceMissed(const sim::Simulator& board) {
    const sim::Counters c = board.GetCounters();
    if (c.overruns == 0 && c.lateRounds * 20 <= c.rounds) return "";
    return "the simulated board sent " + std::to_string(c.lateRounds) + " of " +
           std::to_string(c.rounds) + " rounds over 1 ms late, with " + std::to_string(c.overruns) +
           " overruns: this machine could not keep its pace, so its clock is not judged";
}

struct SimBoards {
    // One board per configuration, without the digital input's replies.
    explicit SimBoards(std::vector<sim::Config> configs) {
        for (sim::Config& c : configs) {
            c.diPeriodMs = 0;
            boards.push_back(std::make_unique<sim::Simulator>(c));
            std::string why;
            EXPECT_TRUE(boards.back()->Start(&why)) << why;
            at.push_back(boards.back()->Address() + ":" + std::to_string(boards.back()->Port()));
            args.insert(args.end(), {"-b", at.back()});
        }
    }
    // "" when every board kept its pace.
    std::string PaceMissed() const {
        for (const auto& board : boards)
            if (std::string why = test::PaceMissed(*board); !why.empty()) return why;
        return "";
    }
    std::vector<std::unique_ptr<sim::Simulator>> boards;
    std::vector<std::string> at;    // "ip:port" of each
    std::vector<std::string> args;  // "-b" "ip:port" for each, for the tool
};

}  // namespace korvat::test
