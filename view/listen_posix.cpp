#include "view/listen.h"

namespace korvat::view {

// SO_REUSEADDR alone (never SO_REUSEPORT): on POSIX it does not let a
// second socket listen on a port in use.
void KeepPortToItself(boost::asio::ip::tcp::acceptor& acceptor) {
    acceptor.set_option(boost::asio::socket_base::reuse_address(true));
}

}  // namespace korvat::view
