/*
 * Reads one board's stream on a thread of its own, puts the rounds in order, writes their values
 * to a raw file and times each from receipt to write. Fetched messages go into the round order,
 * and a write step takes rounds out when they are due or when a gap is given up. The result
 * belongs to the thread until it is joined; the window and the cancel flag are the caller's and
 * must outlive the recorder.
 */
#include "bench/scale_recorder.h"

#include <fcntl.h>
#include <unistd.h>

#include <bit>
#include <chrono>
#include <cstdio>

#include "bench/task_cpu.h"
#include "publish/round_message.h"
#include "publish/round_order.h"
#include "publish/stream_reader.h"

namespace korvat::bench {

namespace {

// A run whose stream says nothing for this long is over.
constexpr double kSilenceSeconds = 20;

std::int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A write may take fewer bytes than asked: if 60 of 100 go out, the loop comes round for the other
// 40. A return of 0 or less ends it as a failure.
bool WriteAll(int fd, const unsigned char* p, std::size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w <= 0) return false;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

}  // namespace

StreamRecorder::StreamRecorder(int index, std::string url, std::string subject,
                               std::filesystem::path file, const Window* window,
                               const std::atomic<bool>* cancel)
    : index_(index),
      url_(std::move(url)),
      subject_(std::move(subject)),
      file_(std::move(file)),
      window_(window),
      cancel_(cancel),
      subscribed_(subscribedPromise_.get_future()) {
    thread_ = std::thread(&StreamRecorder::Run, this);
}

StreamRecorder::~StreamRecorder() {
    if (thread_.joinable()) thread_.join();
}

bool StreamRecorder::WaitSubscribed(double seconds) {
    if (subscribed_.wait_for(std::chrono::duration<double>(seconds)) != std::future_status::ready)
        return false;
    return result_.error.empty();
}

RecorderResult StreamRecorder::Join() {
    if (thread_.joinable()) thread_.join();
    return result_;
}

void StreamRecorder::Run() {
    char name[16];
    std::snprintf(name, sizeof name, "r%02d", index_);
    NameThisThread(name);
    bool said = false;
    int fd = -1;
    try {
        fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0) throw std::runtime_error("cannot write " + file_.string());
        publish::ReaderOptions ro;
        ro.link.address = publish::ParseNatsAddress(url_);
        ro.subject = subject_;
        ro.waitSeconds = 60;
        publish::StreamReader reader(ro, cancel_);
        // Reported before waiting for the metadata, so the caller can release the boards without
        // depending on its arrival.
        said = true;
        subscribedPromise_.set_value();
        reader.WaitMeta();

        // Rounds in order, as `korvat record` takes them.
        publish::RoundOrder order;
        const auto write = [&] {
            const publish::RoundOrder::Round round = order.Take();
            // A round without a view was given up as missing. It is only counted; the file gets no
            // filler in its place.
            if (!round.view) {
                ++result_.lostRounds;
                return;
            }
            const publish::RoundView& v = *round.view;
            // Only channels that were recorded and not lost have values: 1000 samples with 8
            // channels in the mask and 1 of them lost make 1000 * 4 * 7 = 28000 bytes.
            const std::size_t bytes =
                v.header.samplesPerBlock * sizeof(float) *
                static_cast<std::size_t>(std::popcount(v.header.channelMask & ~v.header.lostMask));
            if (!WriteAll(fd, v.values, bytes))
                throw std::runtime_error("cannot write " + file_.string());
            const std::int64_t now = NowNs();
            ++result_.rounds;
            if (v.header.lostMask) ++result_.partialRounds;
            const std::int64_t from = window_->fromNs.load(), to = window_->toNs.load();
            const std::int64_t got = v.header.receiveTimeNs;
            // Waits are chosen by receive time and the counts below by write time. A round
            // received inside the window but written after it still adds its wait, so a backlog
            // shows in the percentiles. While to is 0 the window is open.
            if (from > 0 && got >= from && (to == 0 || got < to))
                result_.latencyMs.push_back(static_cast<double>(now - got) * 1e-6);
            if (from > 0 && now >= from && (to == 0 || now < to)) {
                ++result_.windowMessages;
                result_.windowBytes += bytes;
            }
        };
        std::vector<publish::StreamMessage> batch;
        auto quietSince = std::chrono::steady_clock::now();
        int idle = 0;
        while (!cancel_->load() && !order.Ended()) {
            batch.clear();
            if (reader.Fetch(&batch, 64, 500) == 0) {
                // Missing rounds are given up only after four empty fetches with later rounds held
                // back; any message that arrives resets the count.
                if (order.Holding() && ++idle >= 4) {
                    while (order.Gap()) write();
                    idle = 0;
                }
                // Leaving this way keeps expected at 0, which the caller counts as a recorder
                // without an end.
                if (std::chrono::steady_clock::now() - quietSince >
                    std::chrono::duration<double>(kSilenceSeconds))
                    break;
                continue;
            }
            idle = 0;
            quietSince = std::chrono::steady_clock::now();
            for (publish::StreamMessage& m : batch) {
                if (order.Add(m.seq, std::move(m.data)) == publish::RoundOrder::Fate::kLate)
                    ++result_.repeated;
            }
            while (!order.Ended() && order.Due()) write();
        }
        if (order.Ended()) {
            // Rounds before the first one read were never recorded either.
            result_.expected = *order.Next();
            // If the first round read was number 3, rounds 0 to 2 add three to the loss.
            result_.lostRounds += order.First().value_or(0);
        }
    } catch (const std::exception& e) {
        result_.error = std::string(name) + ": " + e.what();
    }
    if (fd >= 0) ::close(fd);
    if (!said) subscribedPromise_.set_value();
}

}  // namespace korvat::bench
