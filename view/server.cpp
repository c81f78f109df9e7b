#include "view/server.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "view/assets.h"
#include "view/encode.h"
#include "view/samples_api.h"

namespace korvat::view {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kStatusEvery = std::chrono::milliseconds(500);
constexpr double kWindows[] = {0.1, 0.2, 0.5, 1, 2, 5, 10};

// The library's own default also sets SO_REUSEPORT, which would let a
// second server share a port in use.
void ReuseAddressOnly(socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

// What binding and listening as the server does would fail with (0: nothing).
int ListenError(const std::string& address, std::uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
    int err = 0;
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    if (s >= 0) {
        ReuseAddressOnly(s);
        if (bind(s, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0 || listen(s, 1) != 0)
            err = errno;
        close(s);
    }
    return err;
}

// Why binding failed: the library says only that it did.
BindError WhyNoBind(const std::string& address, std::uint16_t port) {
    const std::string where = address + ":" + std::to_string(port);
    const int err = ListenError(address, port);
    if (err == EADDRINUSE)
        return {BindError::Kind::kInUse, "port " + std::to_string(port) + " on " + address +
                                             " is in use: choose another with --listen"};
    return {BindError::Kind::kAddress,
            "cannot listen on " + where +
                (err ? std::string(": ") + std::generic_category().message(err) : "")};
}

struct StreamRequest {
    unsigned width = 0;
    double window = 1;
    std::vector<unsigned> channels;
};

// A whole decimal number no greater than most, or false.
bool ParseCount(const std::string& text, unsigned most, unsigned* out) {
    if (text.empty() || text.size() > 10) return false;
    unsigned long long v = 0;
    for (const char ch : text) {
        if (ch < '0' || ch > '9') return false;
        v = v * 10 + static_cast<unsigned>(ch - '0');
    }
    if (v > most) return false;
    *out = static_cast<unsigned>(v);
    return true;
}

// Empty text on success, else what is wrong.
std::string Parse(const httplib::Request& req, const std::vector<unsigned>& offered,
                  StreamRequest* r) {
    const std::string widthText = req.get_param_value("width");
    const std::string windowText = req.get_param_value("window");
    std::size_t used = 0;
    try {
        r->window = std::stod(windowText, &used);
    } catch (const std::exception&) {
        used = 0;
    }
    if (used == 0 || used != windowText.size() || !ParseCount(widthText, ~0u, &r->width))
        return "width and window are needed, as numbers";
    if (r->width < kMinWidth || r->width > Reducer::kMaxWidth)
        return "width must be " + std::to_string(kMinWidth) + " to " +
               std::to_string(Reducer::kMaxWidth);
    if (!(r->window >= Reducer::kShortestWindow - 1e-9 &&
          r->window <= Reducer::kLongestWindow + 1e-9))
        return "window must be 0.1 to 10 seconds";
    const std::string list = req.get_param_value("channels");
    std::size_t pos = 0;
    while (pos < list.size()) {
        std::size_t comma = list.find(',', pos);
        if (comma == std::string::npos) comma = list.size();
        unsigned c = 0;
        const std::string one = list.substr(pos, comma - pos);
        if (!ParseCount(one, ~0u, &c)) return "channels: a list of channel numbers";
        if (std::find(offered.begin(), offered.end(), c) == offered.end())
            return "channel " + one + " is not offered";
        if (std::find(r->channels.begin(), r->channels.end(), c) == r->channels.end())
            r->channels.push_back(c);
        pos = comma + 1;
    }
    return {};
}

std::string ChannelList(const std::vector<unsigned>& channels) {
    std::string s = "[";
    for (std::size_t i = 0; i < channels.size(); ++i)
        s += (i ? "," : "") + std::to_string(channels[i]);
    return s + "]";
}

}  // namespace

struct Server::Impl {
    ServerOptions options;
    Source source;
    const Feed& feed;
    httplib::Server http;
    std::thread thread;
    std::atomic<bool> listenDone{false};
    int port = 0;
    std::atomic<unsigned> clients{0};
    Clock::time_point started = Clock::now();
    std::mutex lock;
    std::condition_variable stop;
    bool stopping = false;

    Impl(ServerOptions o, Source s, const Feed& f)
        : options(std::move(o)), source(std::move(s)), feed(f) {}

    std::string Config() const {
        const Scale& sc = feed.GetScale();
        std::string windows = "[";
        for (double w : kWindows) windows += (windows.size() > 1 ? "," : "") + JsonNumber(w);
        windows += "]";
        return "{\"board\":" + JsonString(source.board) +
               ",\"simulated\":" + (source.simulated ? "true" : "false") +
               ",\"rate_hz\":" + JsonNumber(feed.SampleRate()) +
               ",\"range_code\":" + std::to_string(source.rangeCode) +
               ",\"range_low\":" + JsonNumber(source.rangeLow) +
               ",\"range_high\":" + JsonNumber(source.rangeHigh) +
               ",\"scale\":" + JsonNumber(sc.scale) + ",\"offset\":" + JsonNumber(sc.offset) +
               ",\"channels\":" + ChannelList(source.channels) +
               ",\"max_width\":" + std::to_string(Reducer::kMaxWidth) +
               ",\"min_width\":" + std::to_string(kMinWidth) + ",\"windows\":" + windows +
               ",\"updates_per_s\":" + JsonNumber(options.updatesPerSecond) + "}";
    }

    std::string Status() const {
        const Counts c = feed.GetCounts();
        const double up = std::chrono::duration<double>(Clock::now() - started).count();
        return "{\"board\":" + JsonString(source.board) +
               ",\"simulated\":" + (source.simulated ? "true" : "false") +
               ",\"rate_hz\":" + JsonNumber(feed.SampleRate()) +
               ",\"range_code\":" + std::to_string(source.rangeCode) +
               ",\"channels\":" + ChannelList(source.channels) +
               ",\"frames_received\":" + std::to_string(c.framesReceived) +
               ",\"frames_lost\":" + std::to_string(c.framesLost) +
               ",\"stalls\":" + std::to_string(c.stalls) +
               ",\"view_dropped\":" + std::to_string(c.viewDropped) +
               ",\"clients\":" + std::to_string(clients.load()) +
               ",\"max_clients\":" + std::to_string(options.maxClients) +
               ",\"uptime_s\":" + JsonNumber(std::round(up * 1000) / 1000) + "}";
    }

    struct Stream {
        StreamRequest req;
        bool configSent = false;
        std::uint64_t seq = 0;
        std::uint64_t skipped = 0;  // update slots passed while the client was slow
        std::uint64_t lastEnd = ~std::uint64_t{0};
        Clock::time_point nextFrame = Clock::now();
        Clock::time_point nextStatus = Clock::now();
        std::vector<Column> columns;
        std::string text;
    };

    // One event or more per call; false ends the stream.
    bool Pump(Stream& st, httplib::DataSink& sink) {
        if (!st.configSent) {
            st.configSent = true;
            st.text = "retry: 1000\nevent: config\ndata: " + Config() + "\n\n";
            return sink.write(st.text.data(), st.text.size());
        }
        {
            std::unique_lock<std::mutex> g(lock);
            const auto wake = std::min(st.nextFrame, st.nextStatus);
            if (stop.wait_until(g, wake, [&] { return stopping; })) return false;
        }
        const auto now = Clock::now();
        st.text.clear();
        if (now >= st.nextFrame) {
            // Late (a slow client) means fewer updates, never a burst; the
            // page is told how many it missed.
            const auto every = std::chrono::duration_cast<Clock::duration>(
                std::chrono::duration<double>(1.0 / options.updatesPerSecond));
            st.skipped += static_cast<std::uint64_t>((now - st.nextFrame) / every);
            st.nextFrame = std::max(st.nextFrame + every, now);
            std::uint64_t end = 0;
            const double edge =
                feed.Reduce(st.req.channels, st.req.window, st.req.width, &st.columns, &end);
            if (end != st.lastEnd) {
                st.lastEnd = end;
                st.text += "event: frame\ndata: {\"seq\":" + std::to_string(++st.seq) +
                           ",\"end_s\":" + JsonNumber(edge) +
                           ",\"samples\":" + std::to_string(end) +
                           ",\"skipped\":" + std::to_string(st.skipped) +
                           ",\"window_s\":" + JsonNumber(st.req.window) +
                           ",\"width\":" + std::to_string(st.req.width) +
                           ",\"channels\":" + ChannelList(st.req.channels) + ",\"mm\":\"";
                AppendBase64(st.columns, &st.text);
                st.text += "\"}\n\n";
            }
        }
        if (now >= st.nextStatus) {
            st.nextStatus = now + kStatusEvery;
            st.text += "event: status\ndata: " + Status() + "\n\n";
        }
        return st.text.empty() || sink.write(st.text.data(), st.text.size());
    }

    void Routes() {
        http.set_socket_options(ReuseAddressOnly);
        const unsigned pool = options.maxClients + 4;
        http.new_task_queue = [pool] { return new httplib::ThreadPool(pool); };
        // Idle connections hold a worker too: let them go soon.
        http.set_keep_alive_timeout(1);
        http.set_default_headers(
            {{"X-Content-Type-Options", "nosniff"},
             {"Content-Security-Policy", "default-src 'self'; img-src 'self' data:"}});
        http.Get("/api/status", [this](const httplib::Request&, httplib::Response& res) {
            res.set_header("Cache-Control", "no-store");
            res.set_content(Status(), "application/json");
        });
        http.Get("/api/stream", [this](const httplib::Request& req, httplib::Response& res) {
            auto st = std::make_shared<Stream>();
            const std::string bad = Parse(req, source.channels, &st->req);
            if (!bad.empty()) {
                res.status = 400;
                res.set_content(bad + "\n", "text/plain");
                return;
            }
            if (clients.fetch_add(1) >= options.maxClients) {
                clients.fetch_sub(1);
                res.status = 503;
                res.set_header("Retry-After", "2");
                res.set_content(
                    "the view has its " + std::to_string(options.maxClients) + " viewers already\n",
                    "text/plain");
                return;
            }
            res.set_header("Cache-Control", "no-store");
            res.set_chunked_content_provider(
                "text/event-stream",
                [this, st](std::size_t, httplib::DataSink& sink) { return Pump(*st, sink); },
                [this](bool) { clients.fetch_sub(1); });
        });
        const auto samples = [this](auto answer) {
            return [this, answer](const httplib::Request& req, httplib::Response& res) {
                Params p;
                for (const auto& [k, v] : req.params) p.emplace(k, v);
                const ApiAnswer a = answer(feed, source.channels, p);
                res.status = a.status;
                res.set_header("Cache-Control", "no-store");
                res.set_content(a.body, a.type);
            };
        };
        http.Get("/api/measure", samples(MeasureAnswer));
        http.Get("/api/spectrum", samples(SpectrumAnswer));
        http.Get(R"(/[a-z.]*)", [](const httplib::Request& req, httplib::Response& res) {
            const Asset* a = FindAsset(req.path.c_str());
            if (!a) {
                res.status = 404;
                res.set_content("not found\n", "text/plain");
                return;
            }
            res.set_content(reinterpret_cast<const char*>(a->data), a->size, a->type);
        });
    }
};

Server::Server(ServerOptions options, Source source, const Feed& feed)
    : impl_(std::make_unique<Impl>(std::move(options), std::move(source), feed)) {
    if (impl_->options.maxClients == 0) impl_->options.maxClients = 1;
    if (!(impl_->options.updatesPerSecond > 0)) impl_->options.updatesPerSecond = 20;
}

Server::~Server() {
    Stop();
}

namespace {

void CheckAddress(const std::string& address) {
    in_addr a{};
    if (inet_pton(AF_INET, address.c_str(), &a) != 1)
        throw BindError(BindError::Kind::kAddress,
                        "'" + address + "' is not a dotted-decimal IPv4 address");
}

}  // namespace

void CheckListen(const std::string& address, std::uint16_t port) {
    CheckAddress(address);
    if (ListenError(address, port) != 0) throw WhyNoBind(address, port);
}

void Server::Start() {
    Impl& m = *impl_;
    CheckAddress(m.options.address);
    m.Routes();
    if (m.options.port == 0) {
        m.port = m.http.bind_to_any_port(m.options.address);
        if (m.port < 0) throw WhyNoBind(m.options.address, 0);
    } else {
        if (!m.http.bind_to_port(m.options.address, m.options.port))
            throw WhyNoBind(m.options.address, m.options.port);
        m.port = m.options.port;
    }
    m.started = Clock::now();
    m.thread = std::thread([&m] {
        m.http.listen_after_bind();
        m.listenDone = true;
    });
}

void Server::Stop() {
    Impl& m = *impl_;
    {
        std::lock_guard<std::mutex> g(m.lock);
        m.stopping = true;
    }
    m.stop.notify_all();
    if (!m.thread.joinable()) return;
    // stop() does nothing until the listening loop has begun.
    while (!m.listenDone.load()) {
        if (m.http.is_running()) {
            m.http.stop();
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    m.thread.join();
}

std::uint16_t Server::Port() const {
    return static_cast<std::uint16_t>(impl_->port);
}

std::string Server::Url() const {
    return "http://" + impl_->options.address + ":" + std::to_string(impl_->port) + "/";
}

unsigned Server::Clients() const {
    return impl_->clients.load();
}

std::string Server::StatusJson() const {
    return impl_->Status();
}

}  // namespace korvat::view
