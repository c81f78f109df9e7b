// How the view's listening socket keeps its port to itself, per platform
// (listen_posix.cpp, listen_windows.cpp).
#pragma once

#include <boost/asio/ip/tcp.hpp>

namespace korvat::view {

// Before bind: a port another socket listens on stays an error, and (on
// POSIX) a port left in TIME_WAIT by an earlier view can be had at once.
void KeepPortToItself(boost::asio::ip::tcp::acceptor& acceptor);

}  // namespace korvat::view
