// HDF5, layout version 3 (docs/file-format.md): per row "volts" and "time",
// per round "round", "lost", "receive_time_ns", "pkg_count" and "timer_mark",
// the "channel" numbers, the "epochs" table, and the recording's facts as
// attributes of the file. Every dataset says its units and what it holds,
// every string is variable-length UTF-8, and the axes carry dimension
// scales, so that a reader without korvat understands each number. All
// growing datasets chunked, compressed as asked: whole chunks on a pool of
// threads, so the writer's own thread only gathers rows and stores finished
// chunks.
#include <hdf5.h>
#include <hdf5_hl.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "files/chunk_pool.h"
#include "files/hdf5_column.h"
#include "files/hdf5_handle.h"
#include "files/usable_cores.h"
#include "files/writer.h"
#include "korvat/korvat_version.h"

namespace korvat::files {

namespace {

constexpr hsize_t kRowChunk = 4 * acquire::kSamplesPerBlock;  // rows per chunk
constexpr hsize_t kRoundChunk = 256;                          // rounds per chunk
constexpr std::size_t kColumns = 8;                           // growing datasets, time_host too
// Chunks of each dataset in hand at once beyond one per compressing thread.
constexpr std::size_t kSpareChunks = 2;

// The deflate levels behind the settings, chosen by bench_hdf5_writer and
// docs/performance.md: `fast` the quickest, `best` the smallest file that
// two cores still compress at the top rate with room to spare.
struct Level {
    int deflate;       // the compressor's
    unsigned dataset;  // what the dataset's filter names (HDF5 knows 0 to 9)
};
Level LevelOf(Compression c) {
    return c == Compression::kBest ? Level{6, 6} : Level{1, 1};
}

// One row of the epochs table.
struct EpochRow {
    std::uint64_t firstRound;
    std::uint32_t countBefore;
    std::uint32_t countAfter;
    std::int64_t hostTimeNs;
};

bool Attribute(hid_t on, const char* name, hid_t fileType, hid_t memType, const void* value,
               hsize_t n = 0) {
    const H5Handle space(n == 0 ? H5Screate(H5S_SCALAR) : H5Screate_simple(1, &n, nullptr));
    if (!space) return false;
    const H5Handle a(H5Acreate2(on, name, fileType, space.Get(), H5P_DEFAULT, H5P_DEFAULT));
    return a && H5Awrite(a.Get(), memType, value) >= 0;
}

// Variable-length UTF-8 strings (h5py reads them as str), one or an array.
bool StringsAttribute(hid_t on, const char* name, const std::vector<std::string>& values,
                      bool array) {
    const H5Handle type(H5Tcopy(H5T_C_S1));
    if (!type || H5Tset_size(type.Get(), H5T_VARIABLE) < 0 ||
        H5Tset_cset(type.Get(), H5T_CSET_UTF8) < 0)
        return false;
    std::vector<const char*> texts;
    texts.reserve(values.size());
    for (const std::string& v : values) texts.push_back(v.c_str());
    const char* none = nullptr;
    const H5Handle space(
        array ? H5Screate_simple(1, std::array<hsize_t, 1>{texts.size()}.data(), nullptr)
              : H5Screate(H5S_SCALAR));
    if (!space) return false;
    const H5Handle a(H5Acreate2(on, name, type.Get(), space.Get(), H5P_DEFAULT, H5P_DEFAULT));
    return a && H5Awrite(a.Get(), type.Get(), texts.empty() ? &none : texts.data()) >= 0;
}

bool StringAttribute(hid_t on, const char* name, const std::string& value) {
    return StringsAttribute(on, name, {value}, false);
}

bool DoublesAttribute(hid_t on, const char* name, const std::vector<double>& v) {
    const hsize_t n = v.size();
    const H5Handle space(H5Screate_simple(1, &n, nullptr));
    if (!space) return false;
    const H5Handle a(H5Acreate2(on, name, H5T_IEEE_F64LE, space.Get(), H5P_DEFAULT, H5P_DEFAULT));
    return a && (n == 0 || H5Awrite(a.Get(), H5T_NATIVE_DOUBLE, v.data()) >= 0);
}

// What a dataset holds, for a reader who has nothing but the file.
bool Describe(hid_t d, const char* units, const char* description) {
    return StringAttribute(d, "units", units) && StringAttribute(d, "description", description);
}

bool IntAttribute(hid_t on, const char* name, std::int64_t v) {
    return Attribute(on, name, H5T_STD_I64LE, H5T_NATIVE_INT64, &v);
}

bool DoubleAttribute(hid_t on, const char* name, double v) {
    return Attribute(on, name, H5T_IEEE_F64LE, H5T_NATIVE_DOUBLE, &v);
}

class Hdf5Writer final : public Writer {
  public:
    // where: the group to write in, in a file someone else holds; none:
    // a file of its own at path.
    Hdf5Writer(const std::string& path, const std::string& name, const RecordingInfo& info,
               Compression c, unsigned threads, hid_t where = H5I_INVALID_HID)
        : name_(name),
          info_(info),
          cols_(info.channels.size()),
          hostTime_(info.hostClock != nullptr),
          timeline_(info.InInstrument()) {
        PrepareHdf5();
        const Level level = LevelOf(c);
        threads = std::clamp(threads == 0 ? UsableCores() : threads, 1u, kMaxCompressThreads);
        // Each dataset with its chunks in hand.
        const std::size_t chunks = c == Compression::kNone ? 1 : threads + kSpareChunks;
        const std::size_t largest =
            std::max({kRowChunk * cols_ * sizeof(float), kRowChunk * sizeof(double),
                      kRoundChunk * cols_ * sizeof(std::int64_t)});
        if (c != Compression::kNone)
            pool_.emplace(threads, level.deflate, kColumns * chunks, largest);
        ChunkPool* pool = pool_ ? &*pool_ : nullptr;
        if (where < 0) {
            file_ = H5Handle(H5Fcreate(path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT));
            if (!file_) throw WriteFailed("cannot write " + name + " (HDF5 could not create it)");
            loc_ = file_.Get();
        } else {
            loc_ = where;
        }
        const hid_t f = loc_;
        auto column = [&](const char* dataset, hid_t fileType, hid_t memType, hsize_t cols,
                          hsize_t chunkRows) {
            return Column(f, dataset, fileType, memType, cols, chunkRows, pool, level.dataset,
                          chunks, name);
        };
        volts_ = column("volts", H5T_IEEE_F32LE, H5T_NATIVE_FLOAT, cols_, kRowChunk);
        time_ = column("time", H5T_IEEE_F64LE, H5T_NATIVE_DOUBLE, 0, kRowChunk);
        lost_ = column("lost", H5T_STD_U8LE, H5T_NATIVE_UINT8, cols_, kRoundChunk);
        receive_ = column("receive_time_ns", H5T_STD_I64LE, H5T_NATIVE_INT64, cols_, kRoundChunk);
        pkgCount_ = column("pkg_count", H5T_STD_U32LE, H5T_NATIVE_UINT32, 0, kRoundChunk);
        timerMark_ = column("timer_mark", H5T_STD_U32LE, H5T_NATIVE_UINT32, 0, kRoundChunk);
        round_ = column("round", H5T_STD_U64LE, H5T_NATIVE_UINT64, 0, kRoundChunk);
        if (hostTime_)
            timeHost_ = column("time_host", H5T_IEEE_F64LE, H5T_NATIVE_DOUBLE, 0, kRowChunk);
        if (!WriteChannels() || !DescribeAll() || !DescribeHostTime() || !AttachScales())
            throw WriteFailed("cannot write " + name + " (HDF5 attribute write failed)");
        times_.resize(acquire::kSamplesPerBlock);
        lostRow_.resize(cols_);
        receiveRow_.resize(cols_);
    }

    // The pool's threads stop before the chunks they may hold go.
    ~Hdf5Writer() override { pool_.reset(); }
    Hdf5Writer(const Hdf5Writer&) = delete;
    Hdf5Writer& operator=(const Hdf5Writer&) = delete;

    void Write(const acquire::Rows& rows) override {
        const auto first =
            static_cast<std::int64_t>(rows.round * acquire::kSamplesPerBlock) - info_.TimeOrigin();
        for (unsigned s = 0; s < rows.rowCount; ++s)
            times_[s] = static_cast<double>(first + rows.firstRow + s) / info_.sampleRate;
        for (std::size_t c = 0; c < cols_; ++c) {
            const bool lost = (rows.missingMask >> c) & 1u;
            lostRow_[c] = lost ? 1 : 0;
            receiveRow_[c] = lost || !rows.receiveTimeNs ? 0 : rows.receiveTimeNs[c];
        }
        const std::uint32_t count = rows.haveCount ? rows.pkgCnt : 0;
        const std::uint32_t mark = rows.haveCount ? rows.timerMark : 0;
        const std::uint64_t round = rows.round;
        volts_.Append(rows.rowCount,
                      rows.values + std::size_t{rows.firstRow} * static_cast<std::size_t>(cols_));
        // On an instrument's timeline the times come at the close, from the
        // clock model's final fit.
        if (!timeline_) time_.Append(rows.rowCount, times_.data());
        if (hostTime_ || timeline_) NoteRows(rows);
        lost_.Append(1, lostRow_.data());
        receive_.Append(1, receiveRow_.data());
        pkgCount_.Append(1, &count);
        timerMark_.Append(1, &mark);
        round_.Append(1, &round);
        rows_ += rows.rowCount;
    }

    void Close(const std::vector<acquire::Epoch>& epochs) override {
        const hid_t f = loc_;
        std::vector<int> channels(info_.channels.begin(), info_.channels.end());
        bool ok = WriteEpochs(epochs);
        ok = ok && WriteCommon(f, info_);
        ok = ok && (channels.empty() || Attribute(f, "channels", H5T_STD_I32LE, H5T_NATIVE_INT,
                                                  channels.data(), channels.size()));
        ok = ok && WriteLabels();
        ok = ok && WriteTrigger(f);
        ok = ok && WriteClock(f);
        if (timeline_) ok = ok && IntAttribute(f, "time_origin_ns", info_.instrument.originNs);
        if (timeline_) WriteTimes(*info_.instrument.timeline, time_);
        if (hostTime_) WriteTimes(*info_.hostClock, timeHost_);
        // Every handle closed, the file last: its close writes what is left.
        for (Column* c : {&volts_, &time_, &lost_, &receive_, &pkgCount_, &timerMark_, &round_})
            ok = c->Close() && ok;
        if (hostTime_) ok = timeHost_.Close() && ok;
        ok = channel_.Close() && ok;
        ok = file_.Close() && ok;
        if (!ok) throw WriteFailed("cannot complete " + name_ + " (HDF5 write failed)");
    }

    // The facts a file's root has and each board's group of an instrument
    // file too.
    static bool WriteCommon(hid_t f, const RecordingInfo& info) {
        bool ok = IntAttribute(f, "format_version", 3);
        ok = ok && StringAttribute(f, "korvat_version", KORVAT_VERSION_STRING);
        ok = ok && StringAttribute(f, "board", info.board);
        ok = ok && IntAttribute(f, "simulated", info.simulated ? 1 : 0);
        ok = ok && IntAttribute(f, "range_code", info.rangeCode);
        ok = ok && IntAttribute(f, "rate_code", info.rateCode);
        ok = ok && DoubleAttribute(f, "range_low_v", info.rangeLow);
        ok = ok && DoubleAttribute(f, "range_high_v", info.rangeHigh);
        ok = ok && DoubleAttribute(f, "sample_rate_hz", info.sampleRate);
        ok = ok && StringAttribute(f, "start_time", info.startTime);
        ok = ok && IntAttribute(f, "start_time_ns", info.startTimeNs);
        if (!info.runId.empty()) ok = ok && StringAttribute(f, "run_id", info.runId);
        if (!info.configuration.empty())
            ok = ok && StringAttribute(f, "configuration", info.configuration);
        return ok;
    }

  private:
    // The channel number of each volts column: the scale of axis 1.
    bool WriteChannels() {
        const hsize_t n = cols_;
        const H5Handle space(H5Screate_simple(1, &n, nullptr));
        channel_ = H5Handle(H5Dcreate2(loc_, "channel", H5T_STD_U32LE, space.Get(), H5P_DEFAULT,
                                       H5P_DEFAULT, H5P_DEFAULT));
        return channel_ && (n == 0 || H5Dwrite(channel_.Get(), H5T_NATIVE_UINT, H5S_ALL, H5S_ALL,
                                               H5P_DEFAULT, info_.channels.data()) >= 0);
    }

    bool DescribeAll() {
        return Describe(volts_.Get(), "V",
                        "measured volts, rows x channels (one row per sample instant, one column "
                        "per channel in the order of the channel dataset); NaN where the block "
                        "was lost") &&
               Describe(time_.Get(), "s",
                        timeline_ ? "time of each row in seconds on the instrument's common "
                                    "timeline (from time_origin_ns), from the model of the "
                                    "board's clock as it stood when the file was closed"
                        : info_.trigger.on
                            ? "time of each row in seconds from the trigger sample (earlier rows "
                              "negative)"
                            : "time of each row in seconds from the first sample of the "
                              "recording") &&
               Describe(channel_.Get(), "", "the board channel (1-32) of each volts column") &&
               Describe(round_.Get(), "",
                        "index in the run of each round (a round: 500 samples of every channel)") &&
               Describe(lost_.Get(), "",
                        "1 where the channel's block of the round was lost, else 0") &&
               Describe(receive_.Get(), "ns",
                        "when each block arrived: UTC nanoseconds since 1970 on the host's "
                        "clock; 0 where lost") &&
               Describe(pkgCount_.Get(), "",
                        "the board's packet count of the round; 0 where no block of it came") &&
               Describe(timerMark_.Get(), "ticks",
                        "the board's timer mark of the round; 0 where no block of it came");
    }

    bool AttachScales() {
        const hid_t volts = volts_.Get(), time = time_.Get(), channel = channel_.Get();
        const hid_t round = round_.Get();
        bool ok = H5DSset_scale(time, "time") >= 0 && H5DSset_scale(channel, "channel") >= 0 &&
                  H5DSset_scale(round, "round") >= 0;
        ok =
            ok && H5DSattach_scale(volts, time, 0) >= 0 && H5DSattach_scale(volts, channel, 1) >= 0;
        for (const Column* c : {&lost_, &receive_})
            ok = ok && H5DSattach_scale(c->Get(), round, 0) >= 0 &&
                 H5DSattach_scale(c->Get(), channel, 1) >= 0;
        for (const Column* c : {&pkgCount_, &timerMark_})
            ok = ok && H5DSattach_scale(c->Get(), round, 0) >= 0;
        return ok;
    }

    // Names, units, scales and offsets per channel, "", "", 1 and 0 where
    // none was given, and the notes.
    bool WriteLabels() {
        std::vector<std::string> names, units;
        std::vector<double> scales, offsets;
        for (std::size_t k = 0; k < cols_; ++k) {
            const ChannelLabel& l = info_.Label(k);
            names.push_back(l.name);
            units.push_back(l.unit);
            scales.push_back(l.Scaled() ? l.scale : 1.0);
            offsets.push_back(l.Scaled() ? l.offset : 0.0);
        }
        const hid_t f = loc_;
        return StringsAttribute(f, "channel_names", names, true) &&
               StringsAttribute(f, "channel_units", units, true) &&
               DoublesAttribute(f, "channel_scales", scales) &&
               DoublesAttribute(f, "channel_offsets", offsets) &&
               StringsAttribute(f, "notes", info_.notes, true);
    }

    // The rounds written, as runs of whole rounds (a triggered window's
    // first and last are parts), for their host times at the close.
    void NoteRows(const acquire::Rows& rows) {
        const bool whole = rows.firstRow == 0 && rows.rowCount == acquire::kSamplesPerBlock;
        if (!runs_.empty()) {
            RoundRun& last = runs_.back();
            if (whole && last.whole && last.round + last.rounds == rows.round) {
                ++last.rounds;
                return;
            }
        }
        runs_.push_back({rows.round, 1, rows.firstRow, rows.rowCount, whole});
    }

    void WriteTimes(const HostClock& clock, Column& to) {
        for (const RoundRun& run : runs_)
            for (std::uint64_t k = 0; k < run.rounds; ++k) {
                clock.Times(run.round + k, times_.data());
                to.Append(run.rowCount, times_.data() + run.firstRow);
            }
    }

    bool DescribeHostTime() {
        return !hostTime_ ||
               Describe(timeHost_.Get(), "s",
                        "each row's UTC time in seconds since 1970, from the model of the board's "
                        "clock as it stood when the file was closed (see clock_rate_hz)");
    }

    // The clock model as it stands (once it has two blocks to go by).
    bool WriteClock(hid_t f) const {
        const ClockFacts& c = info_.clock;
        if (!c.known) return true;
        return DoubleAttribute(f, "clock_rate_hz", c.rateHz) &&
               DoubleAttribute(f, "clock_drift_ppm", c.driftPpm) &&
               DoubleAttribute(f, "clock_jitter_ns", c.jitterNs) &&
               DoubleAttribute(f, "timer_mark_rate_hz", c.markLinear ? c.markRateHz : 0) &&
               IntAttribute(f, "timer_mark_linear", c.markLinear ? 1 : 0);
    }

    bool WriteTrigger(hid_t f) const {
        const RecordingInfo::Trigger& t = info_.trigger;
        if (!t.on) return true;
        const std::uint64_t sample = t.sample;
        return IntAttribute(f, "trigger_channel", t.channel) &&
               StringAttribute(f, "trigger_edge", t.edge) &&
               DoubleAttribute(f, "trigger_level_v", t.levelV) &&
               DoubleAttribute(f, "trigger_hysteresis_v", t.hysteresisV) &&
               DoubleAttribute(f, "pre_trigger_s", t.preSeconds) &&
               Attribute(f, "trigger_sample", H5T_STD_U64LE, H5T_NATIVE_UINT64, &sample) &&
               IntAttribute(f, "trigger_time_ns", t.timeNs) &&
               IntAttribute(f, "first_sample_offset", t.firstSampleOffset);
    }

    bool WriteEpochs(const std::vector<acquire::Epoch>& epochs) {
        const H5Handle mem(H5Tcreate(H5T_COMPOUND, sizeof(EpochRow)));
        const H5Handle disk(H5Tcreate(H5T_COMPOUND, 24));
        bool ok = mem && disk;
        ok = ok &&
             H5Tinsert(mem.Get(), "first_round", HOFFSET(EpochRow, firstRound),
                       H5T_NATIVE_UINT64) >= 0 &&
             H5Tinsert(mem.Get(), "count_before", HOFFSET(EpochRow, countBefore),
                       H5T_NATIVE_UINT32) >= 0 &&
             H5Tinsert(mem.Get(), "count_after", HOFFSET(EpochRow, countAfter),
                       H5T_NATIVE_UINT32) >= 0 &&
             H5Tinsert(mem.Get(), "host_time_ns", HOFFSET(EpochRow, hostTimeNs),
                       H5T_NATIVE_INT64) >= 0;
        ok = ok && H5Tinsert(disk.Get(), "first_round", 0, H5T_STD_U64LE) >= 0 &&
             H5Tinsert(disk.Get(), "count_before", 8, H5T_STD_U32LE) >= 0 &&
             H5Tinsert(disk.Get(), "count_after", 12, H5T_STD_U32LE) >= 0 &&
             H5Tinsert(disk.Get(), "host_time_ns", 16, H5T_STD_I64LE) >= 0;
        if (!ok) return false;
        std::vector<EpochRow> rows;
        rows.reserve(epochs.size());
        for (const acquire::Epoch& e : epochs)
            rows.push_back({e.firstRound, e.countBefore, e.countAfter, e.hostTimeNs});
        const hsize_t n = rows.size();
        const H5Handle space(H5Screate_simple(1, &n, nullptr));
        const H5Handle d(H5Dcreate2(loc_, "epochs", disk.Get(), space.Get(), H5P_DEFAULT,
                                    H5P_DEFAULT, H5P_DEFAULT));
        return d &&
               Describe(d.Get(), "",
                        "one row per epoch begun in the recording (a break in the packet count, "
                        "or a reconnect): its first round, the counts before and at it, and the "
                        "UTC receive time in ns of its first frame") &&
               (n == 0 ||
                H5Dwrite(d.Get(), mem.Get(), H5S_ALL, H5S_ALL, H5P_DEFAULT, rows.data()) >= 0);
    }

    std::optional<ChunkPool> pool_;
    std::string name_;
    const RecordingInfo& info_;
    hsize_t cols_;
    H5Handle file_;                // none when writing in another's group
    hid_t loc_ = H5I_INVALID_HID;  // the file, or the group
    Column volts_, time_, lost_, receive_, pkgCount_, timerMark_, round_;
    Column timeHost_;  // with RecordingInfo::hostClock, set when the file was made
    bool hostTime_ = false;
    bool timeline_ = false;  // the time column from RecordingInfo::Instrument::timeline
    struct RoundRun {
        std::uint64_t round, rounds;
        std::uint32_t firstRow, rowCount;
        bool whole;
    };
    std::vector<RoundRun> runs_;
    H5Handle channel_;
    std::vector<double> times_;
    std::vector<std::uint8_t> lostRow_;
    std::vector<std::int64_t> receiveRow_;
};

class Hdf5Instrument final : public InstrumentFile {
  public:
    Hdf5Instrument(const std::string& path, const std::string& name, Compression c,
                   unsigned threads)
        : name_(name), compression_(c), threads_(threads) {
        PrepareHdf5();
        file_ = H5Handle(H5Fcreate(path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT));
        if (!file_) throw WriteFailed("cannot write " + name + " (HDF5 could not create it)");
    }
    // The writers (holding the groups' datasets) close before this.
    ~Hdf5Instrument() override = default;
    Hdf5Instrument(const Hdf5Instrument&) = delete;
    Hdf5Instrument& operator=(const Hdf5Instrument&) = delete;

    std::unique_ptr<Writer> Board(std::size_t k, const RecordingInfo& info) override {
        const std::string group = "board" + std::to_string(k);
        groups_.emplace_back(
            H5Gcreate2(file_.Get(), group.c_str(), H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT));
        if (!groups_.back())
            throw WriteFailed("cannot write " + name_ + " (HDF5 could not make /" + group + ")");
        return std::make_unique<Hdf5Writer>("", name_ + " /" + group, info, compression_, threads_,
                                            groups_.back().Get());
    }

    void Close(const RecordingInfo& root) override {
        const hid_t f = file_.Get();
        const RecordingInfo::Instrument& i = root.instrument;
        bool ok = Hdf5Writer::WriteCommon(f, root);
        ok = ok && IntAttribute(f, "boards", static_cast<std::int64_t>(i.boards));
        ok = ok && IntAttribute(f, "start_skew_ns", i.startSkewNs);
        ok = ok && IntAttribute(f, "time_origin_ns", i.originNs);
        ok = ok && StringsAttribute(f, "board_addresses", i.addresses, true);
        ok = ok && StringsAttribute(f, "notes", root.notes, true);
        for (H5Handle& g : groups_) ok = g.Close() && ok;
        ok = file_.Close() && ok;
        if (!ok) throw WriteFailed("cannot complete " + name_ + " (HDF5 write failed)");
    }

  private:
    std::string name_;
    Compression compression_;
    unsigned threads_;
    H5Handle file_;
    std::vector<H5Handle> groups_;
};

}  // namespace

bool Hdf5Available() {
    return true;
}

std::unique_ptr<Writer> OpenHdf5(const std::string& path, const std::string& name,
                                 const RecordingInfo& info, Compression compression,
                                 unsigned compressThreads) {
    return std::make_unique<Hdf5Writer>(path, name, info, compression, compressThreads);
}

std::unique_ptr<InstrumentFile> OpenHdf5Instrument(const std::string& path, const std::string& name,
                                                   Compression compression,
                                                   unsigned compressThreads) {
    return std::make_unique<Hdf5Instrument>(path, name, compression, compressThreads);
}

}  // namespace korvat::files
