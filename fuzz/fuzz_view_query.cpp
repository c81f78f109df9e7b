// A request target's query of any bytes, as the live view's endpoints read
// it: the stream's parameters and the samples API's (/api/measure,
// /api/spectrum) over a feed holding a few seconds of sines. Nothing may
// crash or read out of bounds; every answer is 200 with JSON or 400 with one
// line; whatever is taken lies within the bounds the view serves.
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "fuzz/check.h"
#include "view/feed.h"
#include "view/reducer.h"
#include "view/request.h"
#include "view/samples_api.h"

namespace kv = korvat::view;

namespace {

constexpr unsigned kChannels = 4;
constexpr double kRate = 1000;

// Three seconds of a sine on each channel, with round 2 of channel 2 lost.
const kv::Feed& SineFeed() {
    static const std::unique_ptr<kv::Feed> feed = [] {
        auto f = std::make_unique<kv::Feed>(kRate, kv::Scale{10.0, 0.0}, kChannels);
        std::vector<korvat::acquire::Block> blocks;
        const unsigned n = korvat::acquire::kSamplesPerBlock;
        for (std::uint64_t r = 0; r < 6; ++r)
            for (unsigned c = 1; c <= kChannels; ++c) {
                if (r == 2 && c == 2) continue;
                korvat::acquire::Block b;
                b.channel = static_cast<std::uint16_t>(c);
                b.round = r;
                for (unsigned i = 0; i < n; ++i)
                    b.volts[i] = static_cast<float>(
                        c * std::sin(0.0628 * static_cast<double>(r * n + i) * c));
                blocks.push_back(b);
            }
        f->Offer(blocks.data(), blocks.size());
        f->WaitEnd(5 * n, 10'000);
        return f;
    }();
    return *feed;
}

void CheckAnswer(const kv::ApiAnswer& a) {
    FUZZ_CHECK(a.status == 200 || a.status == 400);
    if (a.status == 400) {
        FUZZ_CHECK(!a.body.empty() && a.body.size() < 200 && a.body.back() == '\n');
        FUZZ_CHECK(a.body.find('\n') == a.body.size() - 1);
        return;
    }
    FUZZ_CHECK(nlohmann::json::accept(a.body));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 4096) return -1;
    kv::Target t;
    const std::string target = "/api?" + std::string(reinterpret_cast<const char*>(data), size);
    if (!kv::ParseTarget(target, &t)) return 0;
    const std::vector<unsigned> offered = {1, 2, 3};

    kv::StreamRequest r;
    if (kv::ParseStreamRequest(t, offered, &r).empty()) {
        FUZZ_CHECK(r.width >= kv::kMinWidth && r.width <= kv::Reducer::kMaxWidth);
        FUZZ_CHECK(r.window >= kv::Reducer::kShortestWindow - 1e-9 &&
                   r.window <= kv::Reducer::kLongestWindow + 1e-9);
        FUZZ_CHECK(r.channels.size() <= offered.size());
        for (const unsigned c : r.channels) FUZZ_CHECK(c >= 1 && c <= 3);
    }
    for (const auto& [name, value] : t.params) {
        double v = 0;
        if (kv::ParseDecimal(value, &v)) FUZZ_CHECK(std::isfinite(v) && v >= 0);
        unsigned c = 0;
        if (kv::ParseChannel(value, offered, &c).empty()) FUZZ_CHECK(c >= 1 && c <= 3);
    }
    const kv::Feed& feed = SineFeed();
    CheckAnswer(kv::MeasureAnswer(feed, offered, t));
    CheckAnswer(kv::SpectrumAnswer(feed, offered, t));
    return 0;
}
