#include "bench/scale_recorder.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>

#include "bench/task_cpu.h"
#include "publish/round_message.h"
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
        said = true;
        subscribedPromise_.set_value();
        reader.WaitMeta();

        std::vector<std::uint8_t> seen;  // by round
        std::vector<publish::StreamMessage> batch;
        std::optional<std::uint64_t> end;
        auto quietSince = std::chrono::steady_clock::now();
        while (!cancel_->load()) {
            batch.clear();
            if (reader.Fetch(&batch, 64, 500) == 0) {
                if (std::chrono::steady_clock::now() - quietSince >
                    std::chrono::duration<double>(kSilenceSeconds))
                    break;
                continue;
            }
            quietSince = std::chrono::steady_clock::now();
            for (const publish::StreamMessage& m : batch) {
                publish::RoundView v;
                if (!publish::DecodeRound(m.data.data(), m.data.size(), &v, nullptr)) continue;
                if (v.header.flags & publish::kFlagEnd) {
                    end = v.header.round;
                    continue;
                }
                const std::size_t bytes =
                    m.data.size() - static_cast<std::size_t>(v.values - m.data.data());
                if (!WriteAll(fd, v.values, bytes))
                    throw std::runtime_error("cannot write " + file_.string());
                const std::int64_t now = NowNs();
                const std::uint64_t r = v.header.round;
                if (r >= seen.size()) seen.resize(r + 1, 0);
                if (seen[r]) {
                    ++result_.repeated;
                    continue;
                }
                seen[r] = 1;
                ++result_.rounds;
                if (v.header.lostMask) ++result_.partialRounds;
                const std::int64_t from = window_->fromNs.load(), to = window_->toNs.load();
                const std::int64_t got = v.header.receiveTimeNs;
                if (from > 0 && got >= from && (to == 0 || got < to))
                    result_.latencyMs.push_back(static_cast<double>(now - got) * 1e-6);
                if (from > 0 && now >= from && (to == 0 || now < to)) {
                    ++result_.windowMessages;
                    result_.windowBytes += m.data.size();
                }
            }
            // The end goes last, once the stream had stored every round.
            if (end) break;
        }
        if (end) {
            result_.expected = *end;
            std::uint64_t have = 0;
            for (std::uint64_t r = 0; r < *end && r < seen.size(); ++r) have += seen[r];
            result_.lostRounds = *end - have;
        }
    } catch (const std::exception& e) {
        result_.error = std::string(name) + ": " + e.what();
    }
    if (fd >= 0) ::close(fd);
    if (!said) subscribedPromise_.set_value();
}

}  // namespace korvat::bench
