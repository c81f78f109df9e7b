// Round messages of any bytes: the decoder, and a stream of them through
// the readers' sorting by run (the first two bytes of each piece give its
// length), as a hostile publisher would send them.
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/check.h"
#include "publish/round_message.h"
#include "publish/stream_runs.h"

namespace kp = korvat::publish;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    kp::RoundView v;
    if (kp::DecodeRound(data, size, &v, nullptr)) {
        FUZZ_CHECK(v.header.meta.size() <= kp::kMaxMetaBytes);
        float block[korvat::acquire::kSamplesPerBlock];
        // The round's receive time is its earliest block's.
        std::int64_t first = 0;
        for (unsigned c = 1; c <= korvat::acquire::kChannels; ++c) {
            v.Volts(c, block);
            const std::int64_t t = v.ReceiveTimeNs(c);
            if (t != 0 && (first == 0 || t < first)) first = t;
        }
        FUZZ_CHECK((v.header.flags & kp::kFlagEnd) || first == v.header.receiveTimeNs);
        std::uint64_t round = 0;
        FUZZ_CHECK(kp::PeekRound(data, size, &round) && round == v.header.round);
    }
    kp::StreamRuns runs;
    std::uint64_t seq = 0;
    for (std::size_t at = 0; at + 2 <= size;) {
        std::size_t n = data[at] | (std::size_t{data[at + 1]} << 8);
        at += 2;
        n = std::min(n, size - at);
        runs.Add(++seq, std::vector<unsigned char>(data + at, data + at + n));
        at += n;
        if (!runs.HasRun()) continue;
        kp::RoundOrder& o = runs.Order();
        // As a reader takes them: never more lost rounds than the run's pace allows.
        for (int k = 0; k < 100000 && (o.Due() || (runs.EndedWithoutEnd() && o.Holding())); ++k)
            o.Take();
        if (runs.RunOver() && runs.NextWaiting()) runs.NextRun();
    }
    return 0;
}
