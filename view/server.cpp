#include "view/server.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <chrono>
#include <list>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "view/access.h"
#include "view/frames.h"
#include "view/head_parser.h"
#include "view/listen.h"
#include "view/routes.h"
#include "view/thread_name.h"

namespace korvat::view {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

constexpr auto kStatusEvery = std::chrono::milliseconds(500);
// After a refusal, what the client still sends is read and dropped for a
// while (bounded), so that closing does not reset the refusal away.
constexpr auto kLinger = std::chrono::seconds(1);
constexpr std::size_t kLingerBytes = 64 * 1024;

Clock::duration Seconds(double s) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

tcp::endpoint Endpoint(const std::string& address, std::uint16_t port) {
    error_code ec;
    const asio::ip::address_v4 a = asio::ip::make_address_v4(address, ec);
    if (ec)
        throw BindError(BindError::Kind::kAddress,
                        "'" + address + "' is not a dotted-decimal IPv4 address");
    return {a, port};
}

// Opens, binds and listens as the server does; throws BindError.
void Listen(tcp::acceptor& acceptor, const std::string& address, std::uint16_t port) {
    const tcp::endpoint where = Endpoint(address, port);
    error_code ec;
    acceptor.open(where.protocol(), ec);
    if (!ec) {
        KeepPortToItself(acceptor);
        acceptor.bind(where, ec);
    }
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) return;
    error_code ignored;
    acceptor.close(ignored);
    if (ec == asio::error::address_in_use || ec == asio::error::access_denied)
        throw BindError(BindError::Kind::kInUse,
                        "port " + std::to_string(port) + " on " + address + " is in use");
    throw BindError(BindError::Kind::kAddress, "cannot listen on " + address + ":" +
                                                   std::to_string(port) + ": " + ec.message());
}

const char* Reason(unsigned status) {
    switch (status) {
        case 400:
            return "the request is malformed";
        case 403:
            return "this view asks for its token (?token=...)";
        case 405:
            return "the view serves GET only";
        case 413:
            return "the view takes no request bodies";
        case 414:
            return "the request line is too long";
        case 421:
            return "the Host header names no address this view serves";
        case 431:
            return "the request's header fields are too many or too large";
        default:
            return "refused";
    }
}

void SecurityHeaders(http::response<http::string_body>& res) {
    res.set("X-Content-Type-Options", "nosniff");
    res.set("Content-Security-Policy", "default-src 'self'; img-src 'self' data:");
    res.set("Referrer-Policy", "no-referrer");
}

}  // namespace

class Connection;

struct Server::Impl {
    ServerOptions options;
    Source source;
    Feed& feed;
    AccessRules rules;
    ViewContext context;
    Routes routes;
    Frames frames;
    asio::io_context io{1};
    tcp::acceptor acceptor{io};
    asio::steady_timer ticker{io};
    asio::steady_timer acceptPause{io};
    std::thread thread;
    std::uint16_t port = 0;
    std::atomic<unsigned> clients{0};
    std::uint64_t singles = 0;  // single captures handed out (each stream's own)
    // The io thread's own: every connection open, held here until it closes.
    std::list<std::shared_ptr<Connection>> connections;
    Clock::time_point nextTick, nextStatus;
    bool stopping = false;

    Impl(ServerOptions o, Source s, Feed& f)
        : options(std::move(o)),
          source(std::move(s)),
          feed(f),
          context{options, source, feed, [this] { return clients.load(); }, Clock::now()},
          routes(context),
          frames(feed) {}

    void Accept();
    void Admit(tcp::socket socket);
    void Tick();
    void StreamOpened() {
        if (clients.fetch_add(1) == 0) feed.SetWatched(true);
    }
    void StreamClosed() {
        if (clients.fetch_sub(1) == 1) feed.SetWatched(false);
    }
};

// One client's connection, on the server's thread only.
class Connection : public std::enable_shared_from_this<Connection> {
  public:
    enum class State : std::uint8_t { kHead, kReply, kStream, kClosed };

    Connection(Server::Impl& s, tcp::socket socket) : s_(s), stream_(std::move(socket)) {}

    void Start(std::list<std::shared_ptr<Connection>>::iterator where) {
        where_ = where;
        ReadHead();
    }

    State GetState() const { return state_; }
    Clock::time_point HeadSince() const { return since_; }

    void Close() {
        if (state_ == State::kClosed) return;
        const auto keep = shared_from_this();  // leaving the list below
        if (state_ == State::kStream) s_.StreamClosed();
        state_ = State::kClosed;
        error_code ec;
        stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
        stream_.close();
        s_.connections.erase(where_);
    }

    // From the server's timer: the stream's update, when it can take one.
    void Update(bool statusDue) {
        if (state_ != State::kStream) return;
        // Asked for in every update, so that its detector runs on.
        const CaptureFrame* cap = capture_ ? &s_.frames.Of(*capture_) : nullptr;
        const std::uint64_t end = s_.feed.End();
        if (writing_) {
            // Still taking the last one: this update is dropped for it.
            if (end != sentEnd_ && !cap) ++dropped_;
            return;
        }
        parts_.clear();
        if (cap) {
            Triggered(*cap, end, statusDue);
        } else {
            Rolling();
        }
        if (statusDue) {
            own_ = "event: status\ndata: " + StatusJson(s_.context, &dropped_) + "\n\n";
            parts_.emplace_back(own_.data(), own_.size());
        }
        if (!parts_.empty()) Send();
    }

    const FrameKey* Key() const { return state_ == State::kStream ? &*key_ : nullptr; }

  private:
    // The window ending at the newest samples, when the feed has moved on.
    void Rolling() {
        const Frame& f = s_.frames.Of(*key_);
        if (f.text && f.end != sentEnd_) {
            frame_ = f.text;
            sentEnd_ = f.end;
            parts_.emplace_back(frame_->data(), frame_->size());
        }
    }

    // The trigger's mode decides between the newest event's window, the
    // one held, and (auto, a while without events) the rolling window.
    void Triggered(const CaptureFrame& cap, std::uint64_t end, bool statusDue) {
        const TriggerMode mode = trigger_->mode;
        const bool news = cap.text && cap.seq != sentSeq_;
        std::string_view state = "waiting";
        if (held_) {
            state = "held";
        } else if (news) {
            frame_ = cap.text;
            sentSeq_ = cap.seq;
            shownEnd_ = cap.end;
            sentEnd_ = ~std::uint64_t{0} - 1;  // a rolling frame after it is news again
            parts_.emplace_back(frame_->data(), frame_->size());
            held_ = mode == TriggerMode::kSingle;
            state = held_ ? "held" : "triggered";
        } else if (mode == TriggerMode::kAuto &&
                   (shownEnd_ == 0 || end > shownEnd_ + autoSamples_)) {
            Rolling();
            state = "rolling";
        } else if (shownEnd_ != 0) {
            state = "triggered";
        }
        if (!statusDue && state == triggerState_) return;
        triggerState_ = state;
        std::uint64_t ready = 0;
        bool armed = false;
        s_.frames.Arming(*capture_, &ready, &armed);
        const nlohmann::ordered_json j = {{"mode", TriggerModeName(mode)},
                                          {"state", std::string(state)},
                                          {"captures", cap.seq},
                                          {"armed", armed && !held_}};
        trigger_text_ = "event: trigger\ndata: " + j.dump() + "\n\n";
        parts_.emplace_back(trigger_text_.data(), trigger_text_.size());
    }

    void ReadHead() {
        state_ = State::kHead;
        since_ = Clock::now();
        parser_.emplace(s_.options.limits);
        // One deadline for the whole head, however it trickles in.
        stream_.expires_after(Seconds(s_.options.headSeconds));
        http::async_read(
            stream_, buffer_, *parser_,
            [self = shared_from_this()](error_code ec, std::size_t) { self->OnHead(ec); });
    }

    bool Over() {
        if (state_ == State::kClosed) return true;
        if (!s_.stopping) return false;
        Close();
        return true;
    }

    void OnHead(error_code ec) {
        if (Over()) return;
        if (ec) {
            if (ec == http::error::end_of_stream || ec == beast::error::timeout ||
                ec == asio::error::operation_aborted || ec == asio::error::eof ||
                ec == asio::error::connection_reset) {
                Close();
                return;
            }
            unsigned status = parser_->Refusal();
            if (status == 0 && ec == http::error::body_limit) status = 413;
            if (status == 0 &&
                (ec == http::error::header_limit || ec == http::error::buffer_overflow)) {
                // Before the request line was taken: that line is too long.
                status = parser_->target.empty() ? 414 : 431;
            }
            Refuse(status ? status : 400);
            return;
        }
        HeadParser& p = *parser_;
        if (p.method != http::verb::get) {
            Refuse(405);
            return;
        }
        if (p.hosts != 1) {
            Refuse(400);
            return;
        }
        if (!HostAllowed(s_.rules, p.host)) {
            Refuse(421);
            return;
        }
        Target target;
        if (!ParseTarget(p.target, &target)) {
            Refuse(400);
            return;
        }
        if (!TokenGiven(s_.rules, target, p.cookies)) {
            Refuse(403);
            return;
        }
        Reply r = s_.routes.Get(target);
        // A page opened with the token in its URL keeps it for what it loads.
        if (!s_.rules.token.empty() && target.Param("token"))
            r.headers.emplace_back("Set-Cookie", std::string(kTokenCookie) + "=" + s_.rules.token +
                                                     "; Path=/; HttpOnly; SameSite=Strict");
        if (r.stream) {
            if (s_.clients.load() >= s_.options.maxClients) {
                Reply busy;
                busy.status = 503;
                busy.body = "the view has its " + std::to_string(s_.options.maxClients) +
                            " viewers already\n";
                busy.headers.emplace_back("Retry-After", "2");
                Respond(busy, false);
                return;
            }
            OpenStream(std::move(r));
            return;
        }
        Respond(r, p.keep_alive());
    }

    void Respond(const Reply& r, bool keepAlive) {
        state_ = State::kReply;
        res_.emplace(static_cast<http::status>(r.status), 11);
        res_->set(http::field::content_type, r.type);
        SecurityHeaders(*res_);
        for (const auto& [k, v] : r.headers) res_->set(k, v);
        res_->body() = r.body;
        res_->keep_alive(keepAlive);
        res_->prepare_payload();
        stream_.expires_after(Seconds(s_.options.writeSeconds));
        http::async_write(stream_, *res_,
                          [self = shared_from_this(), keepAlive](error_code ec, std::size_t) {
                              if (self->Over()) return;
                              self->res_.reset();
                              if (ec) {
                                  self->Close();
                              } else if (keepAlive) {
                                  self->ReadHead();
                              } else {
                                  self->Linger();
                              }
                          });
    }

    void Refuse(unsigned status) {
        Reply r;
        r.status = status;
        r.body = std::string(Reason(status)) + "\n";
        Respond(r, false);
    }

    // Done sending: what still comes is read and dropped, bounded, then the
    // connection closes.
    void Linger() {
        error_code ec;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
        if (lingerEnd_ == Clock::time_point{}) lingerEnd_ = Clock::now() + kLinger;
        stream_.expires_at(lingerEnd_);
        discard_.resize(4096);
        stream_.async_read_some(asio::buffer(discard_),
                                [self = shared_from_this()](error_code e, std::size_t n) {
                                    if (self->Over()) return;
                                    self->lingered_ += n;
                                    if (e || self->lingered_ > kLingerBytes) {
                                        self->Close();
                                    } else {
                                        self->Linger();
                                    }
                                });
    }

    void OpenStream(Reply r) {
        state_ = State::kStream;
        key_.emplace(*r.stream);
        if (r.trigger) {
            trigger_ = r.trigger;
            const TriggerRequest& t = *r.trigger;
            // Single mode: a capture of its own, armed now, that takes one event.
            const std::uint64_t single = t.mode == TriggerMode::kSingle ? ++s_.singles : 0;
            capture_.emplace(CaptureKey{key_->width, key_->window, key_->channels, t.channel,
                                        t.edge, t.level, t.hysteresis, t.pre, single});
            // The detector runs from before the stream counts as watched.
            s_.frames.Of(*capture_);
            const double rate = s_.feed.SampleRate();
            // Auto rolls once a window and half a second more have passed
            // without an event.
            autoSamples_ = static_cast<std::uint64_t>((key_->window + 0.5) * rate);
        }
        s_.StreamOpened();
        parser_.reset();
        buffer_.clear();
        own_ = "HTTP/1.1 200 OK\r\nContent-Type: " + r.type +
               "\r\nX-Content-Type-Options: nosniff\r\nConnection: close\r\n";
        for (const auto& [k, v] : r.headers) own_.append(k).append(": ").append(v).append("\r\n");
        own_.append("\r\nretry: 1000\nevent: config\ndata: ")
            .append(ConfigJson(s_.context))
            .append("\n\n");
        parts_.clear();
        parts_.emplace_back(own_.data(), own_.size());
        Send();
        WatchPeer();
    }

    // A stream's client sends nothing more: a read that ends tells at once
    // that it went away (a write would only tell at the next update but
    // one), so that its place is free for the page's next stream.
    void WatchPeer() {
        discard_.resize(512);
        stream_.socket().async_read_some(asio::buffer(discard_),
                                         [self = shared_from_this()](error_code ec, std::size_t n) {
                                             if (self->Over()) return;
                                             self->lingered_ += n;
                                             if (ec || self->lingered_ > kLingerBytes) {
                                                 self->Close();
                                             } else {
                                                 self->WatchPeer();
                                             }
                                         });
    }

    // One update in flight at most, taken within the write deadline.
    void Send() {
        writing_ = true;
        stream_.expires_after(Seconds(s_.options.writeSeconds));
        asio::async_write(stream_, parts_, [self = shared_from_this()](error_code ec, std::size_t) {
            if (self->Over()) return;
            self->writing_ = false;
            if (ec) self->Close();
        });
    }

    Server::Impl& s_;
    beast::tcp_stream stream_;
    beast::flat_buffer buffer_{s_.options.limits.head + 1024};
    std::optional<HeadParser> parser_;
    std::optional<http::response<http::string_body>> res_;
    State state_ = State::kHead;
    Clock::time_point since_;
    std::list<std::shared_ptr<Connection>>::iterator where_;
    // Lingering after a refusal.
    Clock::time_point lingerEnd_{};
    std::size_t lingered_ = 0;
    std::string discard_;
    // The stream.
    std::optional<FrameKey> key_;
    bool writing_ = false;
    std::uint64_t sentEnd_ = ~std::uint64_t{0} - 1;
    std::uint64_t dropped_ = 0;
    std::shared_ptr<const std::string> frame_;
    // A triggered stream.
    std::optional<TriggerRequest> trigger_;
    std::optional<CaptureKey> capture_;
    std::uint64_t autoSamples_ = 0;
    std::uint64_t sentSeq_ = 0;   // the event last sent
    std::uint64_t shownEnd_ = 0;  // one past its window's last sample; 0: none
    bool held_ = false;           // single: its window is shown
    std::string_view triggerState_;
    std::string trigger_text_;
    std::string own_;
    std::vector<asio::const_buffer> parts_;
};

void Server::Impl::Accept() {
    acceptor.async_accept([this](error_code ec, tcp::socket socket) {
        if (stopping) return;
        if (ec) {
            // Out of descriptors, say: try again in a moment, not in a spin.
            acceptPause.expires_after(std::chrono::milliseconds(100));
            acceptPause.async_wait([this](error_code e) {
                if (!e && !stopping) Accept();
            });
            return;
        }
        Admit(std::move(socket));
        Accept();
    });
}

void Server::Impl::Admit(tcp::socket socket) {
    if (connections.size() >= options.maxConnections) {
        // The one that has taken longest over its head makes room.
        std::shared_ptr<Connection> slowest;
        for (const auto& c : connections) {
            if (c->GetState() == Connection::State::kHead &&
                (!slowest || c->HeadSince() < slowest->HeadSince()))
                slowest = c;
        }
        if (!slowest) {
            error_code ec;
            socket.close(ec);
            return;
        }
        slowest->Close();
    }
    auto c = std::make_shared<Connection>(*this, std::move(socket));
    connections.push_front(c);
    c->Start(connections.begin());
}

void Server::Impl::Tick() {
    if (stopping) return;
    const auto now = Clock::now();
    const bool statusDue = now >= nextStatus;
    if (statusDue) nextStatus = now + kStatusEvery;
    frames.Update();
    // Copies: an update that fails closes its connection, which leaves the list.
    const std::vector<std::shared_ptr<Connection>> all(connections.begin(), connections.end());
    for (const auto& c : all) c->Update(statusDue);
    frames.Sweep();
    // Late means fewer updates, never a burst.
    nextTick = std::max(nextTick + Seconds(1.0 / options.updatesPerSecond), now);
    ticker.expires_at(nextTick);
    ticker.async_wait([this](error_code ec) {
        if (!ec) Tick();
    });
}

Server::Server(ServerOptions options, Source source, Feed& feed)
    : impl_(std::make_unique<Impl>(std::move(options), std::move(source), feed)) {
    ServerOptions& o = impl_->options;
    if (o.maxClients == 0) o.maxClients = 1;
    if (!(o.updatesPerSecond > 0)) o.updatesPerSecond = 20;
    o.maxConnections = std::max(o.maxConnections, o.maxClients + 4);
}

Server::~Server() {
    Stop();
}

namespace {

// The rules for these options, or std::invalid_argument (a bad address is
// a BindError).
AccessRules RulesFor(const ServerOptions& o) {
    Endpoint(o.address, o.port);
    AccessRules rules{o.address, o.port, o.allowHosts, o.token};
    const std::string wrong = CheckRules(rules);
    if (!wrong.empty()) throw std::invalid_argument(wrong);
    return rules;
}

}  // namespace

void CheckListen(const ServerOptions& options) {
    RulesFor(options);
    asio::io_context io;
    tcp::acceptor a(io);
    Listen(a, options.address, options.port);
}

void Server::Start() {
    Impl& m = *impl_;
    m.rules = RulesFor(m.options);
    Listen(m.acceptor, m.options.address, m.options.port);
    m.port = m.acceptor.local_endpoint().port();
    m.rules.port = m.port;
    m.context.started = Clock::now();
    m.nextTick = m.nextStatus = Clock::now();
    // Nobody watches before the first stream.
    m.feed.SetWatched(false);
    m.Accept();
    m.Tick();
    m.thread = std::thread([&m] {
        NameThisThread("korvat-view");
        m.io.run();
    });
}

void Server::Stop() {
    Impl& m = *impl_;
    if (!m.thread.joinable()) return;
    asio::post(m.io, [&m] {
        m.stopping = true;
        error_code ec;
        m.acceptor.close(ec);
        m.ticker.cancel();
        m.acceptPause.cancel();
        const std::vector<std::shared_ptr<Connection>> all(m.connections.begin(),
                                                           m.connections.end());
        for (const auto& c : all) c->Close();
    });
    m.thread.join();
    m.feed.SetWatched(true);
}

std::uint16_t Server::Port() const {
    return impl_->port;
}

std::string Server::Url() const {
    const ServerOptions& o = impl_->options;
    std::string host = o.address;
    if (host == "0.0.0.0") host = o.allowHosts.empty() ? "127.0.0.1" : o.allowHosts.front();
    return "http://" + host + ":" + std::to_string(impl_->port) + "/";
}

unsigned Server::Clients() const {
    return impl_->clients.load();
}

std::string Server::StatusJson() const {
    return view::StatusJson(impl_->context);
}

}  // namespace korvat::view
