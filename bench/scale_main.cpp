// Scale bench: 1, 4 and 16 simulated boards at the top rate, each through
// its own session and driver object, publishing to one nats-server with
// JetStream (started here on 127.0.0.1, stopped by its pid), and one
// recorder per board reading its stream back. Prints messages and bytes per
// second, CPU per board on the publishing side, the time from a round's
// receipt to the recorder's write, and every loss.
//
//   korvat_bench_scale [--boards 1,4,16] [--seconds S] [--warmup S]
//                      [--buffer SECONDS] [--until-behind] [--keep DIR]
//                      [--cores LIST --outside LIST [--recorders-inside]]
//
// With --cores, the publishing side (every board's session and publisher)
// and the nats-server run on those CPUs, and the simulated boards and the
// recorders on the --outside ones: what one host with that many cores can
// publish. --recorders-inside puts the recorders on --cores too: one host
// that publishes and records, only the boards elsewhere.
#include <nats/nats.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/scale_board.h"
#include "bench/scale_recorder.h"
#include "bench/task_cpu.h"
#include "protocol/board.h"
#include "sim/simulator.h"
#include "tests/publish/nats_server.h"

namespace {

namespace fs = std::filesystem;
using namespace korvat;
using namespace korvat::bench;

constexpr unsigned kTopRate = static_cast<unsigned>(board::kRateCodes - 1);
// With rounds of about 5 ms this allows a median wait of just under four rounds.
constexpr double kBacklogMs = 20;
// A round holds one block of samples per channel, so rounds per second are the sample rate divided
// by the block length. With one message per round, the figure compares directly with messages per
// second.
const double kRoundsPerSecond =
    static_cast<double>(board::NominalSampleRate(kTopRate)) / board::kSamplesPerBlock;

struct Options {
    std::vector<int> boards = {1, 4, 16};
    double seconds = 10;  // measured
    double warmup = 2;
    double bufferSeconds = 10;
    std::int64_t streamMaxBytes = 1LL << 30;
    bool untilBehind = false;
    std::string keep;              // "": a temporary folder, removed
    std::string cores, outside;    // "": wherever the process may run
    bool recordersInside = false;  // the recorders on cores, not outside
};

struct Row {
    int boards = 0;
    std::string error;
    double seconds = 0;
    double storedPerSecond = 0;     // messages the stream acknowledged
    double deliveredPerSecond = 0;  // messages the recorders wrote
    double deliveredMBps = 0;
    double cpuMean = 0, cpuMax = 0;           // % of one core per board, publishing side
    std::map<std::string, double> cpuParts;   // mean per board, by thread
    std::map<std::string, double> wakeParts;  // wake-ups per second, mean per board, by thread
    double shared = 0;     // % of one core: this process's threads of no board or recorder
    double recorders = 0;  // % of one core, all recorders
    double sims = 0;       // % of one core, all simulated boards
    double server = 0;     // % of one core, nats-server
    double p50 = 0, p99 = 0, pMax = 0;  // ms
    std::uint64_t dropped = 0, undelivered = 0, hostLost = 0, overflow = 0;
    std::uint64_t recorderLost = 0, partial = 0, repeated = 0, noEnd = 0, reconnects = 0;
    std::string loadBefore, loadAfter;
    // The counters are unsigned, so the sum is zero only when each term is. Repeated rounds and
    // reconnects are left out, since neither means that a round is gone.
    bool NoLoss() const {
        return error.empty() &&
               dropped + undelivered + hostLost + overflow + recorderLost + partial + noEnd == 0;
    }
    // The stream and the recorders took what the boards made as it came: a
    // backlog only grows the buffer, and would be lost in a longer run. A
    // median wait of many rounds (5 ms each) is a backlog being worked off.
    bool KeptUp() const {
        // With 4 boards at, say, 200 rounds a second each, 800 are made and both rates must reach
        // 792. The median is tested too, because a steady backlog can pass the rate tests while
        // every round arrives late.
        const double made = boards * kRoundsPerSecond;
        return storedPerSecond >= 0.99 * made && deliveredPerSecond >= 0.99 * made &&
               p50 < kBacklogMs;
    }
    bool Held() const { return NoLoss() && KeptUp(); }
    // Loss is tested first, so a run that both lost rounds and fell behind reads LOSS.
    const char* Verdict() const { return !NoLoss() ? "LOSS" : KeptUp() ? "held" : "behind"; }
};

std::string LoadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string a, b, c;
    in >> a >> b >> c;
    return a + " " + b + " " + c;
}

// Wall clock time, because the recorders compare the window's limits with the receive times that
// the sessions stamp; a steady clock's readings could not be compared with those.
std::int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Nearest-rank percentile of values already sorted upwards. For 10 values, p = 0.50 gives ceil(5)
// - 1 = index 4, and p = 0.99 gives ceil(9.9) - 1 = index 9. p must be above 0: at 0 the unsigned
// index wraps and is clamped to the largest value.
double Percentile(const std::vector<double>& sorted, double p) {
    if (sorted.empty()) return 0;
    const auto k = static_cast<std::size_t>(std::ceil(p * static_cast<double>(sorted.size()))) - 1;
    return sorted[std::min(k, sorted.size() - 1)];
}

// CPU seconds by thread name between two looks.
struct CpuLook {
    // Keyed by thread id, because several threads of a board share one name and would otherwise
    // overwrite each other.
    std::map<int, TaskTime> tasks;
    double server = 0;
    static CpuLook Take(int serverPid) {
        CpuLook l;
        for (const TaskTime& t : TaskTimes()) l.tasks[t.tid] = t;
        l.server = ProcessCpuSecondsOf(serverPid);
        return l;
    }
};

// "b03 recv" -> board 3, part "recv"; "r03" -> recorder; false otherwise.
bool BoardThread(const std::string& name, int* board, std::string* part) {
    // The fixed positions rely on a two-digit index, which holds because ParseList stops at 99
    // boards. On false, neither output is touched.
    if (name.size() < 4 || name[0] != 'b' || name[3] != ' ') return false;
    *board = std::atoi(name.substr(1, 2).c_str());
    *part = name.substr(4);
    return true;
}

void Attribute(const CpuLook& a, const CpuLook& b, double dt, int n, Row* row) {
    std::vector<double> perBoard(static_cast<std::size_t>(n), 0);
    for (const auto& [tid, t] : b.tasks) {
        const auto before = a.tasks.find(tid);
        const double used =
            100 * (t.seconds - (before != a.tasks.end() ? before->second.seconds : 0)) / dt;
        int board = 0;
        std::string part;
        if (BoardThread(t.name, &board, &part) && board < n) {
            perBoard[static_cast<std::size_t>(board)] += used;
            row->cpuParts[part] += used / n;
            const unsigned long long woken =
                t.wakeups - (before != a.tasks.end() ? before->second.wakeups : 0);
            row->wakeParts[part] += static_cast<double>(woken) / dt / n;
        } else if (t.name.size() == 3 && t.name[0] == 'r') {
            row->recorders += used;
        } else if (t.name == "sim") {
            row->sims += used;
        } else {
            row->shared += used;
        }
    }
    double sum = 0;
    for (double c : perBoard) sum += c;
    row->cpuMean = sum / n;
    row->cpuMax = *std::max_element(perBoard.begin(), perBoard.end());
    row->server = 100 * (b.server - a.server) / dt;
}

Row RunOnce(int n, const Options& o, const fs::path& dir) {
    Row row;
    row.boards = n;
    row.loadBefore = LoadAverage();
    fs::create_directories(dir);
    if (!o.cores.empty()) PinThisThread(o.cores);  // the server's CPUs
    test::NatsServer server(dir / "server");

    // Boards first: their threads are "sim".
    NameThisThread("sim");
    if (!o.outside.empty()) PinThisThread(o.outside);
    std::vector<std::unique_ptr<sim::Simulator>> sims;
    for (int i = 0; i < n; ++i) {
        sim::Config c;
        c.address = "127.0.0.1";
        c.pacing = sim::Pacing::kRealTime;
        c.rateCode = kTopRate;
        c.signalSeed = static_cast<std::uint64_t>(i + 1);
        sims.push_back(std::make_unique<sim::Simulator>(c));
        std::string why;
        if (!sims.back()->Start(&why)) {
            row.error = "simulated board: " + why;
            return row;
        }
    }
    NameThisThread("main");
    if (o.recordersInside) PinThisThread(o.cores);

    Window window;
    std::atomic<bool> cancel{false};
    std::vector<std::unique_ptr<StreamRecorder>> recorders;
    for (int i = 0; i < n; ++i) {
        char file[32];
        std::snprintf(file, sizeof file, "r%02d.raw", i);
        recorders.push_back(std::make_unique<StreamRecorder>(
            i, server.Url(), PublishingBoard::Subject(i), dir / file, &window, &cancel));
    }
    if (!o.cores.empty()) PinThisThread(o.cores);
    std::promise<void> go;
    const std::shared_future<void> goShared = go.get_future().share();
    bool gone = false;
    BoardSettings bs;
    bs.url = server.Url();
    bs.bufferSeconds = o.bufferSeconds;
    bs.streamMaxBytes = o.streamMaxBytes;
    bs.rounds =
        static_cast<std::uint64_t>(std::ceil((o.warmup + o.seconds + 1) * kRoundsPerSecond));
    std::vector<std::unique_ptr<PublishingBoard>> boards;
    for (int i = 0; i < n; ++i)
        boards.push_back(std::make_unique<PublishingBoard>(
            i, sims[static_cast<std::size_t>(i)]->Port(), bs, goShared));
    // Whatever happens, the threads are let go and told to end before
    // they are joined.
    struct Release {
        std::promise<void>& go;
        bool& gone;
        std::atomic<bool>& cancel;
        ~Release() {
            cancel = true;
            if (!gone) go.set_value();
        }
    } release{go, gone, cancel};
    for (auto& b : boards)
        if (!b->WaitReady(60) && row.error.empty()) row.error = "a board did not get ready";
    for (auto& r : recorders)
        if (!r->WaitSubscribed(60) && row.error.empty()) row.error = "a recorder did not subscribe";
    if (!row.error.empty()) cancel = true;
    go.set_value();
    gone = true;

    if (row.error.empty()) {
        std::this_thread::sleep_for(std::chrono::duration<double>(o.warmup));
        std::vector<std::uint64_t> acked0;
        for (auto& b : boards) acked0.push_back(b->Live().acked);
        window.fromNs = NowNs();
        const auto t0 = std::chrono::steady_clock::now();
        const CpuLook a = CpuLook::Take(server.Pid());
        std::this_thread::sleep_for(std::chrono::duration<double>(o.seconds));
        const CpuLook b = CpuLook::Take(server.Pid());
        const double dt =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        window.toNs = NowNs();
        std::uint64_t stored = 0;
        for (std::size_t i = 0; i < boards.size(); ++i)
            stored += boards[i]->Live().acked - acked0[i];
        row.seconds = dt;
        row.storedPerSecond = static_cast<double>(stored) / dt;
        Attribute(a, b, dt, n, &row);
    }

    for (auto& b : boards) {
        const BoardResult r = b->Join();
        if (!r.error.empty() && row.error.empty()) row.error = r.error;
        row.dropped += r.publish.dropped;
        row.undelivered += r.publish.undelivered;
        row.reconnects += r.publish.reconnects;
        row.hostLost += r.session.lost;
        row.overflow += r.session.overflow;
    }
    std::vector<double> latency;
    std::uint64_t messages = 0, bytes = 0;
    for (auto& rec : recorders) {
        RecorderResult r = rec->Join();
        if (!r.error.empty() && row.error.empty()) row.error = r.error;
        if (r.expected == 0) ++row.noEnd;
        row.recorderLost += r.lostRounds;
        row.partial += r.partialRounds;
        row.repeated += r.repeated;
        messages += r.windowMessages;
        bytes += r.windowBytes;
        latency.insert(latency.end(), r.latencyMs.begin(), r.latencyMs.end());
    }
    if (row.seconds > 0) {
        row.deliveredPerSecond = static_cast<double>(messages) / row.seconds;
        row.deliveredMBps = static_cast<double>(bytes) / row.seconds / 1e6;
    }
    std::sort(latency.begin(), latency.end());
    row.p50 = Percentile(latency, 0.50);
    row.p99 = Percentile(latency, 0.99);
    row.pMax = latency.empty() ? 0 : latency.back();
    for (auto& s : sims) s->Stop();
    server.Stop();
    row.loadAfter = LoadAverage();
    return row;
}

void PrintRow(const Row& r) {
    std::printf(
        "%3d boards  %7.0f msgs/s stored  %7.0f msgs/s %6.1f MB/s recorded  "
        "CPU/board %5.1f %% (max %5.1f)  p50 %6.2f ms  p99 %7.2f ms  max %7.2f ms  %s\n",
        r.boards, r.storedPerSecond, r.deliveredPerSecond, r.deliveredMBps, r.cpuMean, r.cpuMax,
        r.p50, r.p99, r.pMax, r.Verdict());
    std::printf("           CPU per board by thread:");
    for (const auto& [part, c] : r.cpuParts) std::printf(" %s %.1f %%", part.c_str(), c);
    std::printf("; wake-ups/s:");
    for (const auto& [part, w] : r.wakeParts) std::printf(" %s %.0f", part.c_str(), w);
    std::printf(
        "; nats-server %.1f %%, recorders %.1f %%, simulated boards %.1f %%, rest of the "
        "bench %.1f %%\n",
        r.server, r.recorders, r.sims, r.shared);
    const auto u = [](std::uint64_t v) { return static_cast<unsigned long long>(v); };
    std::printf(
        "           loss: %llu dropped in the publish buffer, %llu unacknowledged at the "
        "end, %llu blocks lost on the host (%llu by ring overflow), %llu rounds never "
        "recorded, %llu recorded with channels lost, %llu recorders without the end; "
        "%llu repeated, %llu reconnects\n",
        u(r.dropped), u(r.undelivered), u(r.hostLost), u(r.overflow), u(r.recorderLost),
        u(r.partial), u(r.noEnd), u(r.repeated), u(r.reconnects));
    std::printf("           load average before %s, after %s\n", r.loadBefore.c_str(),
                r.loadAfter.c_str());
    if (!r.error.empty()) std::printf("           error: %s\n", r.error.c_str());
    std::fflush(stdout);
}

std::vector<int> ParseList(const std::string& s) {
    std::vector<int> out;
    std::stringstream in(s);
    for (std::string item; std::getline(in, item, ',');) {
        const int v = std::atoi(item.c_str());
        // atoi gives 0 for text that is no number, so a word or an empty item between commas is
        // refused here too. The upper limit keeps indexes to the two digits that BoardThread
        // reads.
        if (v < 1 || v > 99) {
            std::fprintf(stderr, "korvat_bench_scale: --boards takes 1 to 99, not %s\n",
                         item.c_str());
            std::exit(2);
        }
        out.push_back(v);
    }
    return out;
}

Options Parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "korvat_bench_scale: %s needs a value\n", a.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--boards")
            o.boards = ParseList(next());
        else if (a == "--seconds")
            o.seconds = std::max(1.0, std::atof(next().c_str()));
        else if (a == "--warmup")
            o.warmup = std::max(0.5, std::atof(next().c_str()));
        else if (a == "--buffer")
            o.bufferSeconds = std::max(0.1, std::atof(next().c_str()));
        else if (a == "--until-behind")
            o.untilBehind = true;
        else if (a == "--keep")
            o.keep = next();
        else if (a == "--cores")
            o.cores = next();
        else if (a == "--outside")
            o.outside = next();
        else if (a == "--recorders-inside")
            o.recordersInside = true;
        else {
            std::fprintf(stderr,
                         "usage: %s [--boards 1,4,16] [--seconds S] [--warmup S] [--buffer "
                         "SECONDS] [--until-behind] [--keep DIR] [--cores LIST --outside "
                         "LIST [--recorders-inside]]\n",
                         argv[0]);
            std::exit(2);
        }
    }
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    const Options o = Parse(argc, argv);
    if (o.cores.empty() != o.outside.empty() || (o.recordersInside && o.cores.empty()) ||
        (!o.cores.empty() && !(PinThisThread(o.outside) && PinThisThread(o.cores)))) {
        std::fprintf(stderr,
                     "korvat_bench_scale: --cores and --outside take CPU lists, both "
                     "(--recorders-inside needs them)\n");
        return 2;
    }
    // The client library's own threads, shared by every connection, are
    // made now and so are counted as the bench's, not a board's.
    if (nats_Open(-1) != NATS_OK) {
        std::fprintf(stderr, "korvat_bench_scale: cannot start the NATS client library\n");
        return 1;
    }
    fs::path root;
    if (!o.keep.empty()) {
        root = o.keep;
    } else {
        std::string tmpl = (fs::temp_directory_path() / "korvat-scale-XXXXXX").string();
        if (!mkdtemp(tmpl.data())) {
            std::fprintf(stderr, "korvat_bench_scale: cannot make a temporary folder\n");
            return 1;
        }
        root = tmpl;
    }
    std::printf(
        "== Scale: boards at the top rate (%.0f frames/s each), one nats-server with "
        "JetStream (file store in %s), one recorder per board\n",
        board::NominalFramesPerSecond(kTopRate), root.c_str());
    std::printf(
        "cores: %d online, %d this run may use; measured %.0f s after %.0f s of "
        "warm-up; publish buffer %.0f s\n",
        OnlineCpus(), AllowedCpus(), o.seconds, o.warmup, o.bufferSeconds);
    if (!o.cores.empty())
        std::printf(
            "CPUs %s: nats-server, every board's publishing side%s; CPUs %s: simulated "
            "boards%s\n",
            o.cores.c_str(), o.recordersInside ? ", the recorders" : "", o.outside.c_str(),
            o.recordersInside ? "" : ", the recorders");
    std::printf("CPU: thread CPU time over wall time, %% of one core\n\n");
    std::fflush(stdout);
    std::vector<Row> rows;
    int held = 0;
    for (int n : o.boards) {
        char name[16];
        std::snprintf(name, sizeof name, "n%02d", n);
        Row r;
        try {
            r = RunOnce(n, o, root / name);
        } catch (const std::exception& e) {
            r.boards = n;
            r.error = e.what();
        }
        if (o.keep.empty()) fs::remove_all(root / name);
        PrintRow(r);
        rows.push_back(r);
        if (r.Held()) held = std::max(held, n);
        if (o.untilBehind && !r.Held()) break;
    }
    if (o.keep.empty()) fs::remove_all(root);
    nats_Close();
    std::printf("\n%-7s %10s %10s %8s %10s %10s %9s %9s %8s\n", "boards", "msgs/s", "MB/s",
                "CPU/brd", "CPU max", "server", "p50 ms", "p99 ms", "verdict");
    for (const Row& r : rows)
        std::printf("%-7d %10.0f %10.1f %7.1f%% %9.1f%% %9.1f%% %9.2f %9.2f %8s\n", r.boards,
                    r.deliveredPerSecond, r.deliveredMBps, r.cpuMean, r.cpuMax, r.server, r.p50,
                    r.p99, r.Verdict());
    std::printf(
        "held: no loss, and the stream and the recorders took at least 99 %% of the "
        "rounds made as they came (behind: a backlog grew in the publish buffer)\n");
    std::printf("largest number of boards held: %d\n", held);
    return 0;
}
