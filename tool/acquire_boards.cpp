// korvat acquire -b A -b B ...: several boards recorded as one instrument
// (acquire/instrument.h). HDF5: one file, a group per board; CSV: a file per
// board (NAME.board1.csv, ...). Every board's time column is the common
// timeline from its clock model. One board's stall ends its own recording,
// not the others'.
#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>

#include "acquire/assembler.h"
#include "acquire/instrument.h"
#include "acquire/record.h"
#include "files/writer.h"
#include "protocol/board.h"
#include "tool/acquire_args.h"
#include "tool/args.h"
#include "tool/clock_track.h"
#include "tool/exit_codes.h"
#include "tool/interrupt.h"
#include "tool/output_file.h"
#include "tool/per_board.h"
#include "tool/report.h"

namespace korvat::tool {

// "run.csv", 2 -> "run.board2.csv": a board's own file.
std::string BoardTarget(const std::string& target, std::size_t board) {
    const std::size_t dot = target.rfind('.');
    const std::size_t slash = target.find_last_of("/\\");
    const bool ext = dot != std::string::npos && (slash == std::string::npos || dot > slash);
    const std::string tag = ".board" + std::to_string(board);
    return ext ? target.substr(0, dot) + tag + target.substr(dot) : target + tag;
}

namespace {

using files::Format;
using files::RecordingInfo;

void Refuse(const AcquireArgs& a) {
    const std::string n = std::to_string(a.boards.size());
    if (!a.publish.url.empty())
        throw UsageError("--publish takes one board for now, not " + n +
                         ": publish each board with a korvat of its own");
    if (!a.view.listen.empty())
        throw UsageError("--view shows one board for now, not " + n +
                         ": view each board with a korvat of its own");
}

// Every board's address, resolved, each once; local ports from --local-port
// up, one a board.
std::vector<acquire::BoardAddress> Addresses(const AcquireArgs& a) {
    std::vector<acquire::BoardAddress> out;
    for (std::size_t k = 0; k < a.boards.size(); ++k) {
        const HostPort hp = ParseHostPort(a.boards[k]);
        for (std::size_t j = 0; j < out.size(); ++j)
            if (out[j].ip == hp.ip && out[j].port == hp.port)
                throw UsageError("-b " + a.boards[k] + " is given twice (boards " +
                                 std::to_string(j + 1) + " and " + std::to_string(k + 1) +
                                 "): each board is recorded once");
        acquire::BoardAddress b{hp.ip, hp.port, 0};
        if (a.conn.localPort != 0) {
            const unsigned port = a.conn.localPort + static_cast<unsigned>(k);
            if (port > 65535)
                throw UsageError("--local-port " + std::to_string(a.conn.localPort) +
                                 " leaves no port for board " + std::to_string(k + 1) +
                                 " (board K takes the port + K - 1)");
            b.localPort = static_cast<std::uint16_t>(port);
        }
        out.push_back(b);
    }
    if (out.size() > acquire::kMaxBoards)
        throw UsageError("at most " + std::to_string(acquire::kMaxBoards) + " boards, not " +
                         std::to_string(out.size()));
    return out;
}

// Board k's times as a file asks for them, round after round (through every
// segment of a split run): on the common timeline, or UTC; never back.
class TimelineClock final : public files::HostClock {
  public:
    TimelineClock(const acquire::Instrument& inst, std::size_t k, bool utc, double rate)
        : inst_(inst), k_(k), utc_(utc), onward_(rate) {}
    void Times(std::uint64_t round, double* out) const override {
        if (utc_)
            inst_.Clock(k_).Times(round, out);
        else
            inst_.Times(k_, round, out);
        onward_.Apply(out, acquire::kSamplesPerBlock);
    }

  private:
    const acquire::Instrument& inst_;
    std::size_t k_;
    bool utc_;
    mutable acquire::OnwardTimes onward_;  // a file's writer asks from one thread
};

// What the boards share (board 1's facts, every board's address), for the
// root of an HDF5 file; its start is set as each file completes.
RecordingInfo RootInfo(const RecordingInfo& first, const acquire::Instrument& inst) {
    RecordingInfo root = first;
    root.board.clear();
    for (std::size_t k = 0; k < inst.Size(); ++k)
        root.board += (k == 0 ? "" : ", ") + inst.Address(k);
    return root;
}

// UsageError where the name of the last segment the run can reach would be
// too long: checked before anything is sent, not when that segment comes.
// A board's clock may run a segment past the nominal count.
void CheckSplitNames(const OutputOptions& files, double rate) {
    const double seconds = static_cast<double>(files.rounds) * acquire::kSamplesPerBlock / rate;
    const std::uint64_t last =
        files.rounds == 0 ? std::numeric_limits<std::uint64_t>::max()
                          : static_cast<std::uint64_t>(std::ceil(seconds / files.splitSeconds)) + 1;
    const std::string name =
        std::filesystem::path(SegmentName(files.target, last)).filename().string();
    if (name.size() > kNameMax)
        throw UsageError("the name of segment " + std::to_string(last) + " would be " +
                         std::to_string(name.size()) + " bytes, above the " +
                         std::to_string(kNameMax) + " a file name can have: shorten '" +
                         std::filesystem::path(files.target).filename().string() + "'");
}

// Where every board's rows go: a CSV output of its own, or its group of the
// one HDF5 file (whose calls one board at a time makes). A split HDF5 run
// writes numbered files, each with every board's group for its span of the
// common timeline: a round goes to the segment its first sample's time falls
// in (never to one before the board's last), each board closes the groups it
// wrote rows to (their times are its own thread's to ask for), and a segment
// is complete once every board's group in it is closed. A board that has
// ended (stopped sending) closes its groups as it ends, and its groups of
// later segments close empty as they open. A board two segments behind the
// newest (reconnecting) has the groups it wrote nothing to closed empty by
// the others, so that only the segment it stopped in waits for it; rows it
// sends later go on in the first segment still open to it.
class BoardsOut {
  public:
    BoardsOut(const AcquireArgs& a, const OutputOptions& files, std::vector<RecordingInfo>& infos,
              const acquire::Instrument& inst)
        : files_(files), infos_(infos), inst_(inst) {
        const std::size_t n = infos.size();
        if (files.format == Format::kHdf5 && files.splitSeconds > 0) {
            seg_.assign(n, 1);
            groupFirst_.assign(n, 0);
            ended_.assign(n, 0);
            times_.assign(n, std::vector<double>(acquire::kSamplesPerBlock));
            Open(1);
        } else if (files.format == Format::kHdf5) {
            file_ = std::make_unique<OutputFile>(files.target, files.force);
            h5_ = files::OpenHdf5Instrument(file_->Temporary(), files.target, files.compression,
                                            files.compressThreads);
            for (std::size_t k = 0; k < n; ++k) writers_.push_back(h5_->Board(k + 1, infos[k]));
        } else {
            for (std::size_t k = 0; k < n; ++k) {
                OutputOptions o = files;
                o.target = BoardTarget(a.out, k + 1);
                csv_.push_back(std::make_unique<RecordingOutput>(o, infos[k]));
            }
        }
    }
    ~BoardsOut() {
        writers_.clear();  // the groups' datasets closed before the file
        h5_.reset();
        for (Segment& s : open_) s.writers.clear();
    }
    BoardsOut(const BoardsOut&) = delete;
    BoardsOut& operator=(const BoardsOut&) = delete;

    bool Split() const { return !seg_.empty(); }
    // What the boards share, for every file's root; set before they record,
    // once the rate is the boards'. A segment spans the seconds asked for
    // rounded up to whole rounds, as one board's do.
    void SetRoot(const RecordingInfo& root) {
        root_ = root;
        const double rounds =
            std::ceil(files_.splitSeconds * root.sampleRate / acquire::kSamplesPerBlock - 1e-9);
        span_ = std::max(rounds, 1.0) * acquire::kSamplesPerBlock / root.sampleRate;
    }
    // Changes to a board's facts, which another board's thread may read to
    // close an empty group of it.
    template <class Change>
    void Update(Change change) {
        std::lock_guard<std::mutex> g(lock_);
        change();
    }

    // On board k's thread.
    void Write(std::size_t k, const acquire::Rows& rows, const RecordingOutput::EpochSource& e) {
        if (!csv_.empty()) {
            csv_[k]->Write(rows, e);
            return;
        }
        const std::uint64_t at = Split() ? SegmentOf(k, rows.round) : 0;
        std::lock_guard<std::mutex> g(lock_);
        rows_[k] += rows.rowCount;
        if (!Split()) {
            writers_[k]->Write(rows);
            return;
        }
        while (opened_ < at) Open(opened_ + 1);
        // Past the groups closed while it was away.
        std::uint64_t to = at;
        while (!OpenTo(to, k))
            if (++to > opened_) Open(to);
        if (seg_[k] < to) {
            const std::vector<acquire::Epoch> epochs = e();
            for (; seg_[k] < to; ++seg_[k])
                if (OpenTo(seg_[k], k)) CloseGroup(seg_[k], k, epochs, rows.round);
        }
        Find(to)->writers[k]->Write(rows);
    }
    void Finish(std::size_t k, const std::vector<acquire::Epoch>& epochs) {
        if (!csv_.empty()) {
            csv_[k]->Finish(epochs);
            return;
        }
        std::lock_guard<std::mutex> g(lock_);
        if (!Split()) {
            writers_[k]->Close(epochs);
            return;
        }
        // Its group in every segment still open, the later ones empty, and
        // in those opened after this at once.
        ended_[k] = 1;
        const std::vector<acquire::Epoch> none;
        for (bool first = true; seg_[k] <= opened_; ++seg_[k])
            if (OpenTo(seg_[k], k)) {
                CloseGroup(seg_[k], k, first ? epochs : none,
                           std::numeric_limits<std::uint64_t>::max());
                first = false;
            }
    }
    // Once every board has finished.
    void Complete() {
        if (!h5_) return;
        h5_->Close(Root());
        writers_.clear();
        h5_.reset();
        file_->Commit();
    }
    std::string StartTime() const { return Root().startTime; }
    std::uint64_t Rows(std::size_t k) const { return csv_.empty() ? rows_[k] : csv_[k]->Rows(); }
    std::vector<std::string> Written(std::size_t k) const {
        if (!csv_.empty()) return csv_[k]->Written();
        const std::string group = " /board" + std::to_string(k + 1);
        if (!Split()) return {files_.target + group};
        std::vector<std::string> out;
        for (std::uint64_t j = 1; j <= opened_; ++j)
            out.push_back(SegmentName(files_.target, j) + group);
        return out;
    }

  private:
    struct Segment {
        std::uint64_t number = 0;
        std::unique_ptr<OutputFile> file;
        std::unique_ptr<files::InstrumentFile> h5;
        std::vector<std::unique_ptr<files::Writer>> writers;  // null once closed
        std::size_t open = 0;                                 // groups not yet closed
    };

    // The segment of board k's round: by its first sample's time on the
    // common timeline, never before the board's current one.
    std::uint64_t SegmentOf(std::size_t k, std::uint64_t round) {
        double* t = times_[k].data();
        inst_.Times(k, round, t);
        std::uint64_t s = seg_[k];
        const double at = t[0] / span_;
        // Bounded: a time this far on is no clock's.
        if (std::isfinite(at) && at >= static_cast<double>(s))
            s = at < 1e15 ? static_cast<std::uint64_t>(at) + 1 : s + 1;
        return s;
    }
    Segment* Find(std::uint64_t number) {
        for (Segment& s : open_)
            if (s.number == number) return &s;
        return nullptr;
    }
    // Whether segment `number` is open and board k's group in it too.
    bool OpenTo(std::uint64_t number, std::size_t k) {
        const Segment* s = Find(number);
        return s != nullptr && s->writers[k] != nullptr;
    }
    void Open(std::uint64_t number) {
        Segment s;
        s.number = number;
        const std::string name = SegmentName(files_.target, number);
        s.file = std::make_unique<OutputFile>(name, files_.force);
        s.h5 = files::OpenHdf5Instrument(s.file->Temporary(), name, files_.compression,
                                         files_.compressThreads);
        for (std::size_t k = 0; k < infos_.size(); ++k)
            s.writers.push_back(s.h5->Board(k + 1, infos_[k]));
        s.open = infos_.size();
        open_.push_back(std::move(s));
        opened_ = number;
        // A board this far behind wrote nothing to the segments between
        // its own and the one before this: their groups close empty; so
        // does a board's that has ended.
        for (std::size_t k = 0; k < infos_.size(); ++k) {
            for (std::uint64_t j = seg_[k] + 1; j + 1 < number; ++j)
                if (OpenTo(j, k)) CloseGroup(j, k, {}, 0);
            if (ended_[k]) CloseGroup(number, k, {}, 0);
        }
    }
    // Board k's group of segment `number` closed with the epochs begun in
    // it (from its first round up to round `next`, where its rows go on);
    // the segment completed when it was the last.
    void CloseGroup(std::uint64_t number, std::size_t k, const std::vector<acquire::Epoch>& all,
                    std::uint64_t next) {
        Segment& s = *Find(number);
        std::vector<acquire::Epoch> mine;
        for (const acquire::Epoch& e : all)
            if (e.firstRound >= groupFirst_[k] && e.firstRound < next) mine.push_back(e);
        if (next != std::numeric_limits<std::uint64_t>::max() && next > groupFirst_[k])
            groupFirst_[k] = next;
        s.writers[k]->Close(mine);
        s.writers[k].reset();
        if (--s.open > 0) return;
        s.h5->Close(Root());
        s.h5.reset();
        s.file->Commit();
        open_.erase(std::find_if(open_.begin(), open_.end(),
                                 [number](const Segment& o) { return o.number == number; }));
    }
    // The root's facts: what the boards share, and the instrument's start.
    RecordingInfo Root() const {
        RecordingInfo root = root_;
        root.startTimeNs = inst_.OriginNs();
        root.startTime = IsoUtc(std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(
                std::chrono::nanoseconds(root.startTimeNs))));
        root.instrument.originNs = inst_.OriginNs();
        root.instrument.startSkewNs = inst_.StartSkewNs();
        return root;
    }

    OutputOptions files_;
    std::vector<RecordingInfo>& infos_;
    const acquire::Instrument& inst_;
    RecordingInfo root_;  // read-only while the boards record
    double span_ = 1;     // seconds of the common timeline a segment spans
    std::vector<std::unique_ptr<RecordingOutput>> csv_;
    std::unique_ptr<OutputFile> file_;
    std::unique_ptr<files::InstrumentFile> h5_;
    std::vector<std::unique_ptr<files::Writer>> writers_;
    std::vector<std::uint64_t> rows_ = std::vector<std::uint64_t>(acquire::kMaxBoards, 0);
    // Split: the segments open, oldest first, and the highest opened; each
    // board's segment, the first round of its group there and its buffer of
    // times.
    std::deque<Segment> open_;
    std::uint64_t opened_ = 0;
    std::vector<std::uint64_t> seg_, groupFirst_;
    std::vector<std::uint8_t> ended_;
    std::vector<std::vector<double>> times_;
    std::mutex lock_;
};

// One board's rows on their way to its file: its start time and the
// instrument's facts set before the first.
class BoardRows {
  public:
    BoardRows(std::size_t k, RecordingInfo& info, const acquire::Instrument& inst, BoardsOut& out)
        : k_(k), info_(info), inst_(inst), out_(out), epochs_([&inst, k] {
              return inst.Board(k).GetStats().epochs;
          }) {}
    void operator()(const acquire::Rows& r) {
        if (!begun_) Begin();
        // The facts as they stand go with every segment the board closes.
        if (out_.Split()) {
            const files::ClockFacts facts = FactsOf(inst_.Clock(k_).Model().Estimate());
            out_.Update([&] { info_.clock = facts; });
        }
        out_.Write(k_, r, epochs_);
    }
    void Begin() {
        begun_ = true;
        out_.Update([this] {
            SetStart(info_, inst_.Board(k_));
            info_.instrument.startSkewNs = inst_.StartSkewNs();
            info_.instrument.originNs = inst_.OriginNs();
        });
    }
    bool Begun() const { return begun_; }

  private:
    std::size_t k_;
    RecordingInfo& info_;
    const acquire::Instrument& inst_;
    BoardsOut& out_;
    const RecordingOutput::EpochSource epochs_;
    bool begun_ = false;
};

void PrintBoard(std::FILE* out, std::size_t k, std::size_t n, const RecordingInfo& info,
                const acquire::BoardResult& r, const BoardsOut& files, Format format) {
    std::fprintf(out, "\nboard %zu of %zu: %s%s\n", k + 1, n, info.board.c_str(),
                 r.end == acquire::End::kStalled ? " (stopped sending)" : "");
    PrintSummary(out, r.stats, info.channels, info.sampleRate, info.labels);
    if (r.clock.valid)
        std::fprintf(out, "clock: %.3f ppm drift (%.3f S/s), %.1f us jitter%s\n", r.clock.driftPpm,
                     r.clock.rateHz, r.clock.jitterNs / 1000,
                     r.clock.markLinear ? ", timer mark linear" : "");
    else
        std::fprintf(out, "clock: not known (fewer than two blocks of channel 1)\n");
    // The rows are the board's in all its files, as one board's summary says.
    const std::vector<std::string> written = files.Written(k);
    if (written.size() == 1)
        std::fprintf(out, "wrote %s: %s, %" PRIu64 " rows x %zu channels\n", written[0].c_str(),
                     files::FormatName(format), files.Rows(k), info.channels.size());
    else if (!written.empty())
        std::fprintf(out, "wrote %zu files %s to %s: %s, %" PRIu64 " rows x %zu channels\n",
                     written.size(), written.front().c_str(), written.back().c_str(),
                     files::FormatName(format), files.Rows(k), info.channels.size());
}

}  // namespace

int RunAcquireBoards(const AcquireArgs& a) {
    Refuse(a);
    const std::size_t n = a.boards.size();
    std::vector<std::vector<unsigned>> channels;
    std::vector<std::vector<files::ChannelLabel>> labels;
    for (std::size_t k = 1; k <= n; ++k) channels.push_back(ChannelsFor(a.channels, k, n));
    CheckPlainLabels(a.lab, channels);
    for (std::size_t k = 1; k <= n; ++k)
        labels.push_back(
            LabelsFor(ParseLab(LabFor(a.lab, k, n, channels[k - 1])), channels[k - 1]));
    CheckNotes(a.lab.notes);
    if (a.file->PrintAsked()) {
        std::fputs(a.file->Effective().c_str(), stdout);
        return kExitDone;
    }
    if (a.out.empty()) throw UsageError("--out is required: the file to record to");
    const Format format = ChooseFormat(a.format, a.out);
    if (a.out == "-")
        throw UsageError("several boards go to files, not standard output: name one (-o run.h5)");
    if (format == Format::kHdf5 && !files::Hdf5Available())
        throw Failure("this korvat was built without HDF5: write CSV instead (--format csv)");
    const std::vector<acquire::BoardAddress> where = Addresses(a);
    if (a.trigger.On()) return RunAcquireBoardsTriggered(a, where, channels, labels, format);
    acquire::Limits limits;
    limits.frames = a.frames;
    limits.seconds = a.continuous ? 0 : a.frames == 0 && a.seconds <= 0 ? 3.0 : a.seconds;
    OutputOptions files = FileOptions(a, format);
    files.rounds = a.continuous ? 0 : RoundsFor(limits, SampleRate(a.sampling));

    acquire::Options opt = SessionOptions(a.conn, {where[0].ip, where[0].port});
    ApplySampling(a.sampling, opt);
    opt.ringBlocks = acquire::SpoolBlocks(a.hostBuffer, SampleRate(a.sampling));
    acquire::Instrument inst(where, opt);

    // Every board's facts; one run id for them all.
    std::vector<RecordingInfo> infos;
    std::vector<std::unique_ptr<TimelineClock>> timelines, utc;
    for (std::size_t k = 0; k < n; ++k) {
        infos.push_back(InfoFor(a, channels[k], labels[k]));
        infos[k].runId = infos[0].runId;
        infos[k].board = inst.Address(k);
        infos[k].simulated = false;
        timelines.push_back(
            std::make_unique<TimelineClock>(inst, k, false, SampleRate(a.sampling)));
        utc.push_back(std::make_unique<TimelineClock>(inst, k, true, SampleRate(a.sampling)));
        RecordingInfo::Instrument& in = infos[k].instrument;
        in.board = k + 1;
        in.boards = n;
        for (std::size_t j = 0; j < n; ++j) in.addresses.push_back(inst.Address(j));
        in.timeline = timelines[k].get();
        if (a.hostTime) infos[k].hostClock = utc[k].get();
    }
    // The files first: an unwritable path fails before anything is sent.
    if (format == Format::kHdf5 && files.splitSeconds > 0)
        CheckSplitNames(files, SampleRate(a.sampling));
    BoardsOut out(a, files, infos, inst);

    std::vector<std::unique_ptr<InterruptWatch>> watches;
    for (std::size_t k = 0; k < n; ++k)
        watches.push_back(std::make_unique<InterruptWatch>(inst.Board(k)));
    inst.Connect();
    for (std::size_t k = 0; k < n; ++k) infos[k].sampleRate = inst.Board(k).SampleRate();
    if (!a.quiet) WarnIfTooFast(files, infos[0]);
    out.SetRoot(RootInfo(infos[0], inst));

    std::vector<std::unique_ptr<BoardRows>> sinks;
    std::vector<std::unique_ptr<acquire::Assembler>> rows;
    std::vector<acquire::Hooks> hooks(n);
    // One progress line for the instrument: every board's counts summed,
    // rewritten as the first board's loop reports.
    std::mutex say;
    ProgressLine progress(stderr);
    std::vector<acquire::Stats> latest(n);
    for (std::size_t k = 0; k < n; ++k) {
        sinks.push_back(std::make_unique<BoardRows>(k, infos[k], inst, out));
        BoardRows* sink = sinks.back().get();
        rows.push_back(std::make_unique<acquire::Assembler>(
            channels[k], [sink](const acquire::Rows& r) { (*sink)(r); }));
        acquire::Assembler* assembler = rows.back().get();
        hooks[k].sink = [assembler](const acquire::Block* b, std::size_t count) {
            for (std::size_t i = 0; i < count; ++i) assembler->Add(b[i]);
        };
        if (!a.quiet)
            hooks[k].notice = [k, &say, &progress](const std::string& line) {
                std::lock_guard<std::mutex> g(say);
                progress.Done();
                std::fprintf(stderr, "korvat: board %zu: %s\n", k + 1, line.c_str());
            };
        if (!a.quiet)
            hooks[k].progress = [k, &say, &progress, &latest](const acquire::Stats& s) {
                std::lock_guard<std::mutex> g(say);
                latest[k] = s;
                if (k != 0) return;
                acquire::Stats all = latest[0];
                for (std::size_t j = 1; j < latest.size(); ++j) {
                    all.frames += latest[j].frames;
                    all.lost += latest[j].lost;
                }
                progress.Update(all);
            };
        hooks[k].cancel = &InterruptFlag();
        hooks[k].stallSeconds = a.stall;
        hooks[k].reconnectSeconds = a.reconnect;
    }
    // Each board's files finished on its own thread as soon as it ends, so
    // that a board which stopped sending holds no segment of the others.
    auto finish = [&](std::size_t k) {
        const acquire::Stats st = inst.Board(k).GetStats();
        // A stalled board's file spans the rounds that arrived.
        rows[k]->Finish(st.rounds);
        if (!sinks[k]->Begun()) sinks[k]->Begin();
        const files::ClockFacts facts = FactsOf(inst.Clock(k).Model().Estimate());
        out.Update([&] { infos[k].clock = facts; });
        out.Finish(k, st.epochs);
    };
    const std::vector<acquire::BoardResult> results = inst.Record(limits, hooks, 2.0, finish);
    progress.Done();
    out.Complete();
    const std::string started = out.StartTime();
    watches.clear();
    inst.Disconnect();

    bool cancelled = false, stalled = false;
    std::uint64_t hostLost = 0;
    for (std::size_t k = 0; k < n; ++k) {
        cancelled = cancelled || results[k].end == acquire::End::kCancelled;
        stalled = stalled || results[k].end == acquire::End::kStalled;
        hostLost += HostLost(results[k].stats, channels[k]);
    }
    if (!a.quiet) {
        if (cancelled) std::printf("interrupted: the files hold what arrived\n");
        std::printf(
            "recorded %zu boards as one instrument, range %u (%g to %g V), started %s, "
            "start skew %.3f ms\n",
            n, infos[0].rangeCode, infos[0].rangeLow, infos[0].rangeHigh, started.c_str(),
            static_cast<double>(inst.StartSkewNs()) * 1e-6);
        for (std::size_t k = 0; k < n; ++k)
            PrintBoard(stdout, k, n, infos[k], results[k], out, format);
    }
    if (stalled) {
        for (std::size_t k = 0; k < n; ++k)
            if (results[k].end == acquire::End::kStalled)
                std::fprintf(stderr,
                             "korvat: error: board %zu (%s) stopped sending after %" PRIu64
                             " %s (%.1f s); the others recorded on\n",
                             k + 1, inst.Address(k).c_str(), results[k].stats.rounds,
                             results[k].stats.rounds == 1 ? "round" : "rounds",
                             results[k].stats.lastDataSeconds);
        return kExitStalled;
    }
    if (hostLost > 0) {
        std::fprintf(stderr,
                     "korvat: error: recorded, but the host could not keep up: %" PRIu64
                     " %s lost\n",
                     hostLost, hostLost == 1 ? "block" : "blocks");
        return kExitHostOverrun;
    }
    return kExitDone;
}

}  // namespace korvat::tool
