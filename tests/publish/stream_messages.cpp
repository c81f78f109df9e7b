#include "stream_messages.h"

#include "acquire/assembler.h"

namespace korvat::test {

MadeRun::MadeRun(std::uint8_t id, std::int64_t t0) : t0Ns(t0) {
    runId.fill(id);
    meta.korvat = "1.0.0";
    meta.board = "made-up board " + std::to_string(id);
    meta.runId = publish::RunIdHex(runId);
    meta.startTime = "2026-12-23T17:00:00.000Z";
    meta.startTimeNs = t0;
    meta.sampleRate = 10000;
    meta.rateCode = 1;
    meta.rangeCode = 1;
    meta.rangeLow = -10;
    meta.rangeHigh = 10;
    meta.channels = {1, 2};
}

namespace {

publish::RoundHeader Header(const MadeRun& run, const std::string& text) {
    publish::RoundHeader h;
    h.board = run.meta.board;
    h.runId = run.runId;
    h.meta = text;
    h.sampleRate = run.headerRate > 0 ? run.headerRate : run.meta.sampleRate;
    h.rangeCode = static_cast<std::uint8_t>(run.meta.rangeCode);
    return h;
}

}  // namespace

std::vector<unsigned char> MadeRun::Round(std::uint64_t r, float value,
                                          std::int64_t receiveNs) const {
    const std::string text = metaText.empty() ? publish::EncodeMeta(meta) : metaText;
    const std::size_t columns = meta.channels.size();
    std::vector<float> values(columns * acquire::kSamplesPerBlock,
                              value < 0 ? static_cast<float>(r) : value);
    std::vector<std::int64_t> times(columns, receiveNs ? receiveNs : TimeOf(r));
    acquire::Rows rows;
    rows.round = r;
    rows.columns = columns;
    rows.values = values.data();
    rows.receiveTimeNs = times.data();
    rows.pkgCnt = static_cast<std::uint32_t>(r);
    rows.haveCount = true;
    rows.fromChannel1 = true;
    std::vector<unsigned char> out(
        publish::MaxMessageBytes(meta.board.size(), columns, text.size()));
    out.resize(publish::EncodeRound(rows, meta.channels.data(), Header(*this, text), out.data()));
    return out;
}

std::vector<unsigned char> MadeRun::End(std::uint64_t rounds, std::int64_t endNs) const {
    const std::string text = metaText.empty() ? publish::EncodeMeta(meta) : metaText;
    publish::RoundHeader h = Header(*this, text);
    h.round = rounds;
    h.receiveTimeNs = endNs ? endNs : TimeOf(rounds);
    for (unsigned c : meta.channels) h.channelMask |= 1u << (c - 1);
    std::vector<unsigned char> out(publish::MaxMessageBytes(meta.board.size(), 0, text.size()));
    out.resize(publish::EncodeEnd(h, out.data()));
    return out;
}

}  // namespace korvat::test
