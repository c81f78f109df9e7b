#include "view/head_parser.h"

#include <boost/beast/http/error.hpp>

namespace korvat::view {

namespace http = boost::beast::http;
using boost::beast::error_code;
using boost::beast::string_view;

namespace {
// Any error ends the parse; Refusal() tells the status.
error_code Refused() {
    return http::error::bad_value;
}
}  // namespace

HeadParser::HeadParser(const HeadLimits& limits) : limits_(limits) {
    header_limit(static_cast<std::uint32_t>(limits.head));
    body_limit(0);
}

void HeadParser::on_request_impl(http::verb m, string_view, string_view t, int, error_code& ec) {
    if (t.size() > limits_.requestLine) {
        refusal_ = 414;
        ec = Refused();
        return;
    }
    method = m;
    target.assign(t.data(), t.size());
}

void HeadParser::on_response_impl(int, string_view, int, error_code& ec) {
    ec = Refused();
}

void HeadParser::on_field_impl(http::field name, string_view, string_view value, error_code& ec) {
    if (++fields_ > limits_.fields) {
        refusal_ = 431;
        ec = Refused();
        return;
    }
    if (name == http::field::host) {
        ++hosts;
        host.assign(value.data(), value.size());
    } else if (name == http::field::cookie) {
        // Bounded by the head's size; several Cookie fields join as one.
        if (!cookies.empty()) cookies += "; ";
        cookies.append(value.data(), value.size());
    }
}

void HeadParser::on_header_impl(error_code&) {}

void HeadParser::on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code& ec) {
    // Chunked (no length) or any content: the view takes no bodies.
    if (!length || *length > 0) {
        refusal_ = 413;
        ec = Refused();
    }
}

std::size_t HeadParser::on_body_impl(string_view body, error_code&) {
    return body.size();
}

void HeadParser::on_chunk_header_impl(std::uint64_t, string_view, error_code& ec) {
    refusal_ = 413;
    ec = Refused();
}

std::size_t HeadParser::on_chunk_body_impl(std::uint64_t, string_view body, error_code&) {
    return body.size();
}

void HeadParser::on_finish_impl(error_code&) {}

}  // namespace korvat::view
