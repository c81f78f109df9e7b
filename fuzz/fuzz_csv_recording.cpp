// CSV recordings of any bytes, read as korvat.load reads them: the replay
// reader (a triggered capture taken as its window), the labels reader
// (names, units, notes, a capture's facts, a board's place in an instrument)
// and an instrument board's common time. Each refuses in one line or gives
// what holds together.
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "files/columns_read.h"
#include "files/error.h"
#include "files/labels_read.h"
#include "files/replay_read.h"
#include "fuzz/check.h"
#include "fuzz/scratch_file.h"

namespace kf = korvat::files;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const Scratch scratch{"/tmp/korvat-fuzz-csv-" + std::to_string(getpid()) + ".csv"};
    const std::string& path = scratch.path;
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return 0;
    const bool written = std::fwrite(data, 1, size, f) == size;
    if (std::fclose(f) != 0 || !written) return 0;

    for (const bool window : {false, true}) {
        std::string why;
        const auto r = kf::LoadCsvReplay(path, -1, &why, window);
        if (!r) {
            FUZZ_CHECK(!why.empty() && why.find('\n') == std::string::npos);
            continue;
        }
        FUZZ_CHECK(r->Rounds() >= 1 && r->WindowStart() < 500);
        FUZZ_CHECK(r->WindowRows() >= 1 && r->WindowStart() + r->WindowRows() <= r->Rounds() * 500);
        if (!window) FUZZ_CHECK(r->WindowStart() == 0 && r->WindowRows() == r->Rounds() * 500);
        if (!window) continue;
        try {
            const std::vector<double> t = kf::ReadCommonTime(path, "", r->WindowRows());
            FUZZ_CHECK(t.empty() || t.size() == r->WindowRows());
            for (std::size_t k = 1; k < t.size(); ++k) FUZZ_CHECK(t[k] > t[k - 1]);
            for (double v : t) FUZZ_CHECK(std::isfinite(v));
        } catch (const kf::Error& e) {
            FUZZ_CHECK(std::string(e.what()).find('\n') == std::string::npos);
        }
    }
    try {
        const kf::RecordingLabels l = kf::ReadCsvLabels(path);
        FUZZ_CHECK(l.labels.empty() || l.labels.size() == l.channels.size());
        if (l.trigger.on) FUZZ_CHECK(kf::TriggerProblem(l.trigger).empty());
    } catch (const kf::Error& e) {
        FUZZ_CHECK(std::string(e.what()).find('\n') == std::string::npos);
    }
    return 0;
}
