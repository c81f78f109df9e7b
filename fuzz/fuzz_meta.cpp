// Metadata text of any bytes: refused or read within the tool's bounds,
// and what was read is written back the same.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "publish/meta_message.h"
#include "publish/round_message.h"

namespace kp = korvat::publish;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    kp::Meta m;
    std::string why;
    if (!kp::DecodeMeta(text, &m, &why)) {
        FUZZ_CHECK(!why.empty());
        return 0;
    }
    FUZZ_CHECK(kp::PlainText(m.board, kp::kMaxBoardName));
    FUZZ_CHECK(!m.channels.empty() && m.channels.size() <= 32);
    FUZZ_CHECK(m.labels.empty() || m.labels.size() == m.channels.size());
    for (const korvat::acquire::ChannelLabel& l : m.labels)
        FUZZ_CHECK(korvat::acquire::LabelProblem(l).empty());
    FUZZ_CHECK(korvat::acquire::NotesProblem(m.notes).empty());
    const std::string again = kp::EncodeMeta(m, &why);
    FUZZ_CHECK(!again.empty());
    kp::Meta back;
    FUZZ_CHECK(kp::DecodeMeta(again, &back, &why));
    FUZZ_CHECK(back.board == m.board && back.runId == m.runId && back.channels == m.channels &&
               back.startTimeNs == m.startTimeNs && back.sampleRate == m.sampleRate &&
               back.labels == m.labels && back.notes == m.notes &&
               back.configuration == m.configuration);
    return 0;
}
