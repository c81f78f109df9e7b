// A plain HTTP/1.1 client for the view's tests, byte by byte as a hostile
// client would be: sends what it is given, reads what comes, each within a
// time-out, on 127.0.0.1 only.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace korvat::test {

class HttpClient {
  public:
    // receiveBuffer: the socket's receive buffer in bytes (0: the system's).
    explicit HttpClient(std::uint16_t port, int receiveBuffer = 0);
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    bool Connected() const;
    // False when the bytes could not all be sent in time (or the peer is gone).
    bool Send(std::string_view bytes, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Reads until enough(all read so far) holds, the peer closes, or the
    // time-out passes; returns all read so far.
    const std::string& Read(const std::function<bool(const std::string&)>& enough,
                            std::chrono::milliseconds timeout = std::chrono::seconds(15));
    // The peer closed (or reset) the connection.
    bool Closed() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

struct Response {
    int status = 0;  // 0: no answer
    std::string head;
    std::string body;
    bool closed = false;  // the server closed the connection after it
    // A header's value ("": none); the name without case.
    std::string Header(const std::string& name) const;
};

// The status line, head and Content-Length body out of what was read
// (status 0 while incomplete).
Response ParseResponse(const std::string& text);

// GET target with Host 127.0.0.1:port unless extra has a Host line; extra:
// more header lines, each ending in \r\n.
Response Get(std::uint16_t port, const std::string& target, const std::string& extra = "");

}  // namespace korvat::test
