// korvat view: connect (to the built-in simulated board without --board),
// sample until Ctrl-C and show the signals live on a web page; with --from,
// show a published stream instead (view_stream_nats.cpp). Also the live
// view behind `korvat acquire --view`.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>

#include "protocol/socket.h"
#include "sim/simulator.h"
#include "tool/args.h"
#include "tool/board_options.h"
#include "tool/commands.h"
#include "tool/interrupt.h"
#include "tool/live_view.h"
#include "tool/report.h"
#include "tool/sampling_options.h"
#include "tool/stream_source.h"
#include "view/feed.h"
#include "view/server.h"

namespace korvat::tool {

namespace {

// "a.b.c.d:port", port 0 to 65535: text of another form is a command-line
// error, as the board's address is.
view::ServerOptions ParseListen(const std::string& text, const std::string& option) {
    const std::size_t colon = text.rfind(':');
    view::ServerOptions o;
    if (colon == std::string::npos || colon == 0)
        throw UsageError(option + " '" + text + "': give ADDRESS:PORT, e.g. 127.0.0.1:8080");
    o.address = text.substr(0, colon);
    if (!net::ParseIpv4(o.address.c_str(), nullptr))
        throw UsageError(option + " '" + text + "': '" + o.address +
                         "' is not a dotted-decimal IPv4 address");
    const std::string port = text.substr(colon + 1);
    unsigned long p = 0;
    const auto r = std::from_chars(port.data(), port.data() + port.size(), p);
    if (port.empty() || r.ec != std::errc{} || r.ptr != port.data() + port.size() || p > 65535)
        throw UsageError(option + " '" + text + "': the port '" + port +
                         "' is not a number 0 to 65535");
    o.port = static_cast<std::uint16_t>(p);
    return o;
}

// Goes by the text alone: only addresses written with a leading 127. count, so localhost does not.
bool Loopback(const std::string& address) {
    return address.rfind("127.", 0) == 0;
}

// The source's range in volts, from its code unless it says.
view::Source SourceOf(const ViewSource& s) {
    const bool given = s.rangeLow != 0 || s.rangeHigh != 0;
    return view::Source{s.board,
                        s.simulated,
                        s.rangeCode,
                        given ? s.rangeLow : sim::RangeOf(s.rangeCode).Low(),
                        given ? s.rangeHigh : sim::RangeOf(s.rangeCode).High(),
                        s.channels,
                        s.labels};
}

// Half the span, then the midpoint: -5 to 5 V gives 5 and 0, 0 to 10 V gives 5 and 5.
view::Scale ScaleOf(const view::Source& s) {
    return view::Scale{(s.rangeHigh - s.rangeLow) / 2, (s.rangeHigh + s.rangeLow) / 2};
}

}  // namespace

struct LiveView::Impl {
    std::string address;
    bool token = false;
    view::Source source;
    view::Feed feed;
    view::Server server;
    Impl(const view::ServerOptions& o, const ViewSource& s)
        : address(o.address),
          source(SourceOf(s)),
          feed(s.sampleRate, ScaleOf(source)),
          server(o, source, feed) {}
};

namespace {

view::ServerOptions ServerOptionsOf(const ViewServe& serve) {
    view::ServerOptions o = ParseListen(serve.listen, serve.option);
    o.maxClients = serve.maxClients;
    o.allowHosts = serve.allowHosts;
    o.token = serve.token;
    return o;
}

// The server's words, with the option a user changes.
Failure ServeFailure(const view::BindError& e, const ViewServe& serve) {
    if (e.GetKind() == view::BindError::Kind::kInUse)
        return Failure(std::string(e.what()) + ": choose another with " + serve.option);
    return Failure(e.what());
}

// The rules' words name no option: the option they are about is added.
Failure RulesFailure(const std::invalid_argument& e, const ViewServe& serve) {
    const std::string what = e.what();
    const bool token = what.find("token") != std::string::npos;
    return Failure(what + " (" + (token ? serve.tokenOption : serve.allowHostOption) + ")");
}

}  // namespace

LiveView::LiveView(const ViewServe& serve, const ViewSource& source) {
    const view::ServerOptions o = ServerOptionsOf(serve);
    try {
        impl_ = std::make_unique<Impl>(o, source);
        impl_->token = !o.token.empty();
        impl_->server.Start();
    } catch (const view::BindError& e) {
        throw ServeFailure(e, serve);
    } catch (const std::invalid_argument& e) {
        throw RulesFailure(e, serve);
    }
    if (!Loopback(o.address))
        std::fprintf(stderr,
                     "korvat: warning: the view listens on %s: the page is reachable from the "
                     "network, by anyone who can reach this machine and has the token\n",
                     serve.listen.c_str());
}

void LiveView::CheckListen(const ViewServe& serve) {
    const view::ServerOptions o = ServerOptionsOf(serve);
    try {
        view::CheckListen(o);
    } catch (const view::BindError& e) {
        throw ServeFailure(e, serve);
    } catch (const std::invalid_argument& e) {
        throw RulesFailure(e, serve);
    }
}

LiveView::~LiveView() = default;

void LiveView::Offer(const acquire::Block* blocks, std::size_t n) {
    impl_->feed.Offer(blocks, n);
}

void LiveView::Ended() {
    impl_->feed.Ended();
}

std::string LiveView::Url() const {
    // The secret is the user's to put in, never printed.
    return impl_->server.Url() + (impl_->token ? "?token=..." : "");
}

std::string LiveView::Listening() const {
    return impl_->address + ":" + std::to_string(impl_->server.Port());
}

LiveView::Counts LiveView::GetCounts() const {
    const view::Counts c = impl_->feed.GetCounts();
    return Counts{c.framesReceived, c.framesLost, c.viewDropped};
}

namespace {

struct ViewArgs {
    BoardOptions conn;
    SamplingOptions sampling;
    ViewServe serve;
    std::string channels = "all";
    double seconds = 0;
    bool quiet = false;
    StreamSourceArgs source;
    // Tells a typed --timeout from its default, because waiting for a stream has a default of its
    // own, 30 s.
    bool timeoutGiven = false;
};

int RunView(const ViewArgs& a) {
    if (!a.source.from.empty()) {
        // A port in use is told at once, not once the stream has appeared.
        LiveView::CheckListen(a.serve);
        return ViewStream(a.source, ViewOptions{a.serve, a.channels, a.seconds,
                                                a.timeoutGiven ? a.conn.timeout : 30.0, a.quiet});
    }
    ViewSource src;
    src.channels = ParseChannels(a.channels);
    src.rangeCode = a.sampling.range;
    src.sampleRate = SampleRate(a.sampling);
    std::optional<HostPort> board;
    if (!a.conn.board.empty()) board = ParseHostPort(a.conn.board);

    std::unique_ptr<sim::Simulator> simulated;
    HostPort where;
    if (board) {
        where = *board;
    } else {
        simulated = StartSimulatedBoard(a.sampling, &where);
    }
    src.board = where.ip + ":" + std::to_string(where.port);
    src.simulated = simulated != nullptr;
    acquire::Options opt = SessionOptions(a.conn, where);
    ApplySampling(a.sampling, opt);

    // Listening first: a port in use fails before the board hears anything.
    LiveView view(a.serve, src);
    acquire::Session session(opt);
    session.Connect();
    std::printf("view at %s (%s %s; %s)\n", view.Url().c_str(),
                simulated ? "built-in simulated board" : "board", src.board.c_str(),
                a.seconds > 0 ? "runs for the time given" : "Ctrl-C stops it");
    std::fflush(stdout);

    const std::atomic<bool>& interrupted = InterruptFlag();
    using Clock = std::chrono::steady_clock;
    const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>(a.seconds));
    ProgressLine progress(stderr);
    auto nextProgress = Clock::now();
    std::vector<acquire::Block> batch(256);
    session.Start();
    while (!interrupted.load() && (a.seconds <= 0 || Clock::now() < end)) {
        const std::size_t n = session.Next(batch.data(), batch.size(), 100);
        view.Offer(batch.data(), n);
        if (!a.quiet && Clock::now() >= nextProgress) {
            progress.Update(session.GetStats());
            nextProgress += std::chrono::seconds(1);
        }
    }
    // The round under way is finished, so that the count of lost frames
    // holds only what was lost.
    session.EndAfterCurrentRound();
    const auto giveUp =
        Clock::now() +
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
            0.5 + 2 * acquire::kSamplesPerBlock / std::max(1.0, session.SampleRate())));
    for (acquire::Wait why = acquire::Wait::kBlocks;
         why != acquire::Wait::kEnd && Clock::now() < giveUp;)
        view.Offer(batch.data(), session.Next(batch.data(), batch.size(), 50, &why));
    session.Stop();
    session.Disconnect();
    if (simulated) simulated->Stop();
    progress.Done();
    const acquire::Stats s = session.GetStats();
    std::printf("viewed %.1f s: %llu frames received, %llu lost\n", s.elapsed,
                static_cast<unsigned long long>(s.frames), static_cast<unsigned long long>(s.lost));
    return 0;
}

}  // namespace

Command AddView(CLI::App& parent) {
    auto a = std::make_shared<ViewArgs>();
    CLI::App* app =
        parent.add_subcommand("view", "Show the signals live in a web browser (read-only page)");
    // What a published stream tells by itself is not asked of the board.
    CLI::Option* from = AddStreamSourceOptions(app, &a->source);
    from->description(
        "Show a published stream instead of a board: nats://HOST:PORT (tls:// for TLS)");
    AddBoardOptions(*app, a->conn, BoardIs::kOptional,
                    "Seconds to wait for the connect answer, or with --from for the stream to "
                    "appear (30 unless given)");
    app->get_option("--timeout")->each([a](const std::string&) { a->timeoutGiven = true; });
    auto boardOnly = [from](CLI::Option* o) { o->excludes(from); };
    boardOnly(app->get_option("--board"));
    boardOnly(app->get_option("--local-port"));
    const SamplingOptionList sampling = AddSamplingOptions(*app, a->sampling);
    for (CLI::Option* o : sampling.board) boardOnly(o);
    for (CLI::Option* o : sampling.simulated) boardOnly(o);
    app->add_option("-l,--listen", a->serve.listen,
                    "Address:port of the page (another address than 127.x makes it reachable "
                    "from the network; port 0: any free one)")
        ->capture_default_str();
    app->add_option("--max-clients", a->serve.maxClients, "Browsers shown the signals at once")
        ->check(CLI::Range(1u, 64u))
        ->capture_default_str();
    app->add_option("--allow-host", a->serve.allowHosts,
                    "A name the page is served by, beside 127.0.0.1, localhost and [::1] (for "
                    "a view across a network; repeatable)");
    app->add_option("--token", a->serve.token,
                    "A secret the page's URL and every request must carry (?token=...): needed "
                    "to serve beyond loopback; 16 or more letters, digits or -._~");
    app->add_option("-c,--channels", a->channels,
                    "Channels offered to the page, e.g. 1-8,12 (all: the board's, or the stream's)")
        ->capture_default_str();
    app->add_option("-s,--seconds", a->seconds, "Stop after this many seconds (default: Ctrl-C)")
        ->check(CLI::PositiveNumber);
    app->add_flag("-q,--quiet", a->quiet, "No progress line");
    return {app, [a] { return RunView(*a); }};
}

}  // namespace korvat::tool
