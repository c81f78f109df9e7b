#include "tool/durable_record.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include "publish/run_id.h"
#include "tool/args.h"
#include "tool/output_file.h"
#include "tool/recording_output.h"

namespace korvat::tool {

namespace {

constexpr const char* kFirstLine = "korvat durable record 1";
constexpr std::size_t kMaxRecordBytes = 4096;
constexpr std::uint64_t kMaxSeries = 1000000;

bool Number(const std::string& text, std::uint64_t* out) {
    const char* end = text.data() + text.size();
    const auto r = std::from_chars(text.data(), end, *out);
    return !text.empty() && r.ec == std::errc() && r.ptr == end;
}

}  // namespace

std::string DurableRecordPath(const std::string& target) {
    return target + ".durable";
}

std::optional<DurableRecord> ReadDurableRecord(const std::string& target) {
    const std::string path = DurableRecordPath(target);
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) return std::nullopt;
    const auto bad = [&](const std::string& why) {
        return Failure(path + " is not a durable recorder's record (" + why +
                       "): move it away, or record elsewhere");
    };
    std::ifstream in(path, std::ios::binary);
    if (!in) throw Failure("cannot read " + path);
    std::string text(kMaxRecordBytes + 1, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    if (text.size() > kMaxRecordBytes) throw bad("too long");
    std::istringstream lines(text);
    std::string line;
    if (!std::getline(lines, line) || line != kFirstLine) throw bad("no record header");
    // Names are shown in errors: printable only.
    for (const char c : text)
        if (c != '\n' && (static_cast<unsigned char>(c) < 0x20 || c == 0x7f))
            throw bad("unprintable characters");
    DurableRecord r;
    unsigned have = 0;
    while (std::getline(lines, line)) {
        const std::size_t space = line.find(' ');
        if (space == std::string::npos) continue;
        const std::string key = line.substr(0, space), value = line.substr(space + 1);
        std::string* texts[] = {&r.durable, &r.stream, &r.subject, &r.runId};
        const char* textKeys[] = {"durable", "stream", "subject", "run_id"};
        std::uint64_t* numbers[] = {&r.roundsPerSegment, &r.firstSegment, &r.segment,
                                    &r.lastRound,        &r.seq,          &r.series};
        const char* numberKeys[] = {"rounds_per_segment", "first_segment", "segment",
                                    "last_round",         "seq",           "series"};
        for (int k = 0; k < 4; ++k)
            if (key == textKeys[k]) {
                *texts[k] = value;
                have |= 1u << k;
            }
        if (key == "stream_created") {
            std::uint64_t ns = 0;
            if (!Number(value, &ns) ||
                ns > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                throw bad("bad stream_created");
            r.streamCreated = static_cast<std::int64_t>(ns);
        }
        for (int k = 0; k < 6; ++k)
            if (key == numberKeys[k]) {
                if (!Number(value, numbers[k])) throw bad("bad " + key);
                have |= 1u << (4 + k);
            }
    }
    // Everything but the run id and the series, which older records lack.
    if ((have | 1u << 3 | 1u << 9) != 0x3ffu) throw bad("fields missing");
    if (r.roundsPerSegment == 0 || r.segment < r.firstSegment || r.firstSegment == 0 ||
        r.series == 0 || r.series > kMaxSeries)
        throw bad("segments out of order");
    publish::RunId id{};
    if (!r.runId.empty() && !publish::ParseRunId(r.runId, &id)) throw bad("bad run_id");
    return r;
}

void WriteDurableRecord(const std::string& target, const DurableRecord& r) {
    OutputFile file(DurableRecordPath(target), false);
    {
        std::ofstream out(file.Temporary(), std::ios::binary | std::ios::trunc);
        out << kFirstLine << "\n"
            << "durable " << r.durable << "\n"
            << "stream " << r.stream << "\n"
            << "subject " << r.subject << "\n";
        if (!r.runId.empty()) out << "run_id " << r.runId << "\n";
        if (r.streamCreated != 0) out << "stream_created " << r.streamCreated << "\n";
        out << "series " << r.series << "\n";
        out << "rounds_per_segment " << r.roundsPerSegment << "\n"
            << "first_segment " << r.firstSegment << "\n"
            << "segment " << r.segment << "\n"
            << "last_round " << r.lastRound << "\n"
            << "seq " << r.seq << "\n";
        out.flush();
        if (!out) throw Failure("cannot write " + DurableRecordPath(target));
    }
    file.Commit();
}

std::vector<std::uint64_t> SegmentsOnDisk(const std::string& target) {
    const std::filesystem::path t(target);
    const std::string ext = t.extension().string();
    const std::string stem =
        t.filename().string().substr(0, t.filename().string().size() - ext.size());
    std::filesystem::path dir = t.parent_path();
    if (dir.empty()) dir = ".";
    std::vector<std::uint64_t> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
        const std::string name = e.path().filename().string();
        // stem.NNNN.ext, with four digits or more.
        if (name.size() < stem.size() + 5 + ext.size() ||
            name.compare(0, stem.size() + 1, stem + ".") != 0 ||
            name.compare(name.size() - ext.size(), ext.size(), ext) != 0)
            continue;
        const std::string digits =
            name.substr(stem.size() + 1, name.size() - stem.size() - 1 - ext.size());
        std::uint64_t n = 0;
        if (digits.size() >= 4 && Number(digits, &n) &&
            std::filesystem::path(SegmentName(target, n)).filename() == name)
            out.push_back(n);
    }
    std::sort(out.begin(), out.end());
    return out;
}

void CheckDurableTarget(const std::string& target, const std::optional<DurableRecord>& r,
                        const DurableRecord& wanted) {
    const std::string path = DurableRecordPath(target);
    if (r) {
        if (r->durable != wanted.durable || r->stream != wanted.stream ||
            r->subject != wanted.subject)
            throw Failure(path + " is the record of durable recorder " + r->durable +
                          " of stream " + r->stream + " (subject " + r->subject +
                          "): resume with its --durable and stream, or record elsewhere");
        if (r->roundsPerSegment != wanted.roundsPerSegment)
            throw Failure(path + " holds segments of " + std::to_string(r->roundsPerSegment) +
                          " rounds: resume with the same --split, or record elsewhere");
    }
    const std::string series = RunTarget(target, r ? r->series : 1);
    for (const std::uint64_t n : SegmentsOnDisk(series)) {
        // The one after the last recorded may be this recorder's, stopped
        // between renaming it and noting it: written again.
        if (r && n >= r->firstSegment && n <= r->segment + 1) continue;
        throw Failure(SegmentName(series, n) + " was not written by durable recorder " +
                      wanted.durable +
                      (r ? " (" + path + " has no record of it)" : " (no " + path + ")") +
                      ": move it away, or record elsewhere");
    }
}

void CheckNewSeries(const std::string& target, std::uint64_t series, const std::string& durable) {
    const std::string name = RunTarget(target, series);
    const std::vector<std::uint64_t> there = SegmentsOnDisk(name);
    if (!there.empty())
        throw Failure(SegmentName(name, there.front()) + " was not written by durable recorder " +
                      durable + " (" + DurableRecordPath(target) +
                      " has no record of it): move it away, or record elsewhere");
}

}  // namespace korvat::tool
