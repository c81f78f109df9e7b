#include "http_client.h"

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <cctype>

namespace korvat::test {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct HttpClient::Impl {
    asio::io_context io;
    tcp::socket socket{io};
    bool connected = false;
    bool closed = false;
    bool expired = false;  // the time-out passed: start nothing more
    std::string text;

    // Runs the io until done or the time passes; cancels what is left.
    void RunUntil(const bool& done, std::chrono::milliseconds timeout) {
        io.restart();
        expired = false;
        const auto until = std::chrono::steady_clock::now() + timeout;
        while (!done && std::chrono::steady_clock::now() < until) io.run_one_until(until);
        if (!done) {
            expired = true;
            boost::system::error_code ec;
            socket.cancel(ec);
            io.restart();
            io.run();
        }
    }
};

HttpClient::HttpClient(std::uint16_t port, int receiveBuffer) : impl_(std::make_unique<Impl>()) {
    bool done = false;
    if (receiveBuffer > 0) {
        impl_->socket.open(tcp::v4());
        impl_->socket.set_option(asio::socket_base::receive_buffer_size(receiveBuffer));
    }
    impl_->socket.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port),
                                [&](boost::system::error_code ec) {
                                    impl_->connected = !ec;
                                    done = true;
                                });
    impl_->RunUntil(done, std::chrono::seconds(10));
}

HttpClient::~HttpClient() = default;

bool HttpClient::Connected() const {
    return impl_->connected;
}

bool HttpClient::Closed() const {
    return impl_->closed;
}

bool HttpClient::Send(std::string_view bytes, std::chrono::milliseconds timeout) {
    if (!impl_->connected) return false;
    bool done = false, ok = false;
    asio::async_write(impl_->socket, asio::buffer(bytes.data(), bytes.size()),
                      [&](boost::system::error_code ec, std::size_t) {
                          ok = !ec;
                          done = true;
                      });
    impl_->RunUntil(done, timeout);
    return ok;
}

const std::string& HttpClient::Read(const std::function<bool(const std::string&)>& enough,
                                    std::chrono::milliseconds timeout) {
    Impl& m = *impl_;
    if (!m.connected) return m.text;
    bool done = enough(m.text) || m.closed;
    char chunk[16384];
    std::function<void()> next = [&] {
        m.socket.async_read_some(asio::buffer(chunk),
                                 [&](boost::system::error_code ec, std::size_t n) {
                                     m.text.append(chunk, n);
                                     if (ec) {
                                         if (ec != asio::error::operation_aborted) m.closed = true;
                                         done = true;
                                     } else if (enough(m.text) || m.expired) {
                                         done = true;
                                     } else {
                                         next();
                                     }
                                 });
    };
    if (!done) {
        next();
        m.RunUntil(done, timeout);
    }
    return m.text;
}

std::string Response::Header(const std::string& name) const {
    auto lower = [](std::string s) {
        std::transform(s.begin(), s.end(), s.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        return s;
    };
    const std::string h = lower(head), tag = "\r\n" + lower(name) + ":";
    const std::size_t at = h.find(tag);
    if (at == std::string::npos) return {};
    std::size_t from = at + tag.size();
    while (from < head.size() && head[from] == ' ') ++from;
    return head.substr(from, head.find("\r\n", from) - from);
}

Response ParseResponse(const std::string& text) {
    Response r;
    const std::size_t end = text.find("\r\n\r\n");
    if (end == std::string::npos || text.compare(0, 9, "HTTP/1.1 ") != 0) return r;
    r.head = text.substr(0, end + 2);
    const std::string length = r.Header("Content-Length");
    const std::size_t n = length.empty() ? 0 : std::stoul(length);
    if (text.size() < end + 4 + n) return r;
    r.body = text.substr(end + 4, n);
    r.status = std::stoi(text.substr(9, 3));
    return r;
}

Response Get(std::uint16_t port, const std::string& target, const std::string& extra) {
    HttpClient c(port);
    std::string req = "GET " + target + " HTTP/1.1\r\n";
    if (extra.find("Host:") == std::string::npos)
        req += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    req += extra + "\r\n";
    if (!c.Send(req)) return {};
    Response r =
        ParseResponse(c.Read([](const std::string& t) { return ParseResponse(t).status != 0; }));
    if (r.status != 0 && r.Header("Connection") == "close") {
        c.Read([](const std::string&) { return false; }, std::chrono::seconds(5));
        r.closed = c.Closed();
    }
    return r;
}

}  // namespace korvat::test
