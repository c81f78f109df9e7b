// Which addresses the simulated board may take: only loopback ones, so that
// nothing it does (a move, a reply, a stop) can leave the host.
#pragma once

#include <cstdint>

namespace korvat::sim {

/// True for an address (network order) in 127.0.0.0/8.
bool IsLoopback(std::uint32_t addrNetOrder);

/// The target of a board move as the command carries it: dotted-decimal text
/// and a port. True, with *addrNetOrder set, when it is a loopback address
/// and a port other than 0.
bool AcceptableMove(const char* text, std::uint16_t port, std::uint32_t* addrNetOrder);

}  // namespace korvat::sim
