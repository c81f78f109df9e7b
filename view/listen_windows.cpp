#include <winsock2.h>

#include "view/listen.h"

namespace korvat::view {

// On Windows SO_REUSEADDR would let another socket take the port over;
// SO_EXCLUSIVEADDRUSE keeps it.
void KeepPortToItself(boost::asio::ip::tcp::acceptor& acceptor) {
    using Exclusive = boost::asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>;
    acceptor.set_option(Exclusive(true));
}

}  // namespace korvat::view
