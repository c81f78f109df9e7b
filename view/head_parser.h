// The request head as the view reads it from an untrusted client: a parser
// that keeps only what the view needs and bounds the request line, the
// number of header fields and the head's total size, and refuses bodies
// (the view is read-only). The limits' refusals carry the status to answer.
#pragma once

#include <boost/beast/http/basic_parser.hpp>
#include <cstddef>
#include <string>

#include "view/head_limits.h"

namespace korvat::view {

class HeadParser : public boost::beast::http::basic_parser<true> {
  public:
    explicit HeadParser(const HeadLimits& limits);

    // Why the head was refused, as the status to answer with (0: it was not).
    unsigned Refusal() const { return refusal_; }
    void Refuse(unsigned status) { refusal_ = status; }

    boost::beast::http::verb method = boost::beast::http::verb::unknown;
    std::string target;
    std::string host;
    std::string cookies;
    unsigned hosts = 0;  // Host fields seen (more than one is refused)

  private:
    void on_request_impl(boost::beast::http::verb method, boost::beast::string_view methodText,
                         boost::beast::string_view target, int version,
                         boost::beast::error_code& ec) override;
    void on_response_impl(int, boost::beast::string_view, int,
                          boost::beast::error_code& ec) override;
    void on_field_impl(boost::beast::http::field name, boost::beast::string_view nameText,
                       boost::beast::string_view value, boost::beast::error_code& ec) override;
    void on_header_impl(boost::beast::error_code& ec) override;
    void on_body_init_impl(const boost::optional<std::uint64_t>& length,
                           boost::beast::error_code& ec) override;
    std::size_t on_body_impl(boost::beast::string_view body, boost::beast::error_code& ec) override;
    void on_chunk_header_impl(std::uint64_t size, boost::beast::string_view extensions,
                              boost::beast::error_code& ec) override;
    std::size_t on_chunk_body_impl(std::uint64_t remain, boost::beast::string_view body,
                                   boost::beast::error_code& ec) override;
    void on_finish_impl(boost::beast::error_code& ec) override;

    HeadLimits limits_;
    std::size_t fields_ = 0;
    unsigned refusal_ = 0;
};

}  // namespace korvat::view
