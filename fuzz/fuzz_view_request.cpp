// A request head of any bytes, as the live view reads it from a client:
// the bounded parser, then the target, the stream's parameters and trigger,
// the Host and the token. Nothing may crash or read out of bounds, and whatever the view
// takes must lie within the bounds it serves.
#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/check.h"
#include "view/access.h"
#include "view/head_parser.h"
#include "view/reducer.h"
#include "view/request.h"
#include "view/trigger_request.h"

namespace kv = korvat::view;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    kv::HeadLimits limits;
    limits.head = 4096;
    limits.requestLine = 1024;
    limits.fields = 20;
    kv::HeadParser p(limits);
    boost::beast::error_code ec;
    std::size_t at = 0;
    // As the bytes arrive, in pieces.
    while (at < size && !p.is_done() && !ec) {
        const std::size_t n = std::min<std::size_t>(size - at, 1 + (data[at] % 97));
        const std::size_t used = p.put(boost::asio::buffer(data + at, n), ec);
        if (ec == boost::beast::http::error::need_more) {
            ec = {};
            if (used == 0 && n == size - at) break;
        }
        at += used ? used : n;
        FUZZ_CHECK(p.target.size() <= limits.requestLine);
        FUZZ_CHECK(p.host.size() + p.cookies.size() <= limits.head + 2 * limits.fields);
    }
    if (!p.is_header_done()) return 0;

    kv::Target t;
    if (!kv::ParseTarget(p.target, &t)) return 0;
    std::vector<unsigned> offered(32);
    for (unsigned i = 0; i < 32; ++i) offered[i] = i + 1;
    kv::StreamRequest r;
    if (kv::ParseStreamRequest(t, offered, &r).empty()) {
        FUZZ_CHECK(r.width >= kv::kMinWidth && r.width <= kv::Reducer::kMaxWidth);
        FUZZ_CHECK(r.window >= kv::Reducer::kShortestWindow - 1e-9 &&
                   r.window <= kv::Reducer::kLongestWindow + 1e-9);
        FUZZ_CHECK(r.channels.size() <= 32);
        for (const unsigned c : r.channels) FUZZ_CHECK(c >= 1 && c <= 32);
    }
    std::optional<kv::TriggerRequest> trig;
    if (kv::ParseTriggerRequest(t, offered, -10, 10, &trig).empty() && trig) {
        FUZZ_CHECK(trig->channel >= 1 && trig->channel <= 32);
        FUZZ_CHECK(trig->level >= -10 && trig->level <= 10);
        FUZZ_CHECK(trig->hysteresis >= 0 && trig->hysteresis <= 20);
        FUZZ_CHECK(trig->pre >= 0 && trig->pre <= 1);
    }
    const kv::AccessRules rules{"127.0.0.1", 8080, {"scope.lab"}, "0123456789abcdef"};
    const bool allowed = kv::HostAllowed(rules, p.host);
    FUZZ_CHECK(!allowed || p.host.size() > 5);
    kv::TokenGiven(rules, t, p.cookies);
    return 0;
}
