// Publisher and recorder as users run them, against real nats-server
// processes with JetStream on loopback.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "csv_rows.h"
#include "nats_server.h"
#include "publish/nats_link.h"
#include "support/same_text.h"
#include "tool/run_tool.h"

namespace korvat::test {
namespace {

using namespace std::chrono_literals;
using Args = std::vector<std::string>;

// The condition is tested before the clock, so it runs at least once even with a bound of 0. The
// wait can exceed the bound by one pause and one run of done.
bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds bound) {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// The segments run.0001.csv, run.0002.csv, ... as one file: the first
// one's '#' lines and header, then every data row.
std::string Joined(const Scratch& dir, const std::string& stem) {
    std::string out;
    for (const std::string& name : dir.Files()) {
        // The 9 characters after the stem are a dot, four digits and ".csv": with "run",
        // "run.0001.csv" has 12. Names of another length are passed over. The segments are joined
        // in the order Files() lists them.
        if (name.rfind(stem + ".", 0) != 0 || name.size() != stem.size() + 9) continue;
        std::vector<std::string> lines = Lines(ReadFile(dir.Path(name)));
        // Taken before the loop, since out grows inside it: the whole first segment must count as
        // first, not just its first line.
        const bool first = out.empty();
        for (const std::string& l : lines)
            if (first || (!l.empty() && l[0] != '#' && l[0] != 't')) out += l + "\n";
    }
    return out;
}

// The pattern needs one capture group, which holds the digits. Without a match the result is ~0,
// which callers can tell from a real count, 0 included.
std::uint64_t Number(const std::string& text, const std::string& pattern) {
    std::smatch m;
    if (!std::regex_search(text, m, std::regex(pattern))) return ~0ULL;
    return std::stoull(m[1]);
}

class Nats : public ::testing::Test {
  protected:
    Scratch dir_;
};

TEST_F(Nats, RecorderInAnotherProcessWritesTheDirectRecordingsFile) {
    NatsServer srv(dir_.Dir() / "srv");
    Scratch recDir;
    // Started first: it waits for the stream, then takes all of it.
    auto rec = recDir.Start({"record", "--from", srv.Url(), "--subject", "korvat.eq", "-o",
                             dir_.Path("remote.csv"), "--timeout", "60"});
    std::this_thread::sleep_for(300ms);
    const ToolRun pub =
        dir_.Run({"acquire", "-n", "40", "-c", "9,1-3", "--sim-drop", "0.05", "-o",
                  dir_.Path("direct.csv"), "--publish", srv.Url(), "--subject", "korvat.eq"});
    ASSERT_EQ(pub.code, 0) << pub.err;
    const ToolRun r = rec->Wait(60000);
    ASSERT_EQ(r.code, 0) << r.err;
    const std::string direct = ReadFile(dir_.Path("direct.csv"));
    EXPECT_EQ(Rows(direct).size(), 40u * 500u);
    EXPECT_TRUE(SameText(ReadFile(dir_.Path("remote.csv")), direct));
    // The lost blocks the simulator dropped are lost in both, and said so.
    EXPECT_NE(r.out.find("lost"), std::string::npos);
}

TEST_F(Nats, DurableRecorderKilledAndStartedAgainMissesAndRepeatsNothing) {
    NatsServer srv(dir_.Dir() / "srv");
    Scratch pubDir, rec1Dir, rec2Dir;
    const Args record{"record",
                      "--from",
                      srv.Url(),
                      "--subject",
                      "korvat.dur",
                      "-o",
                      dir_.Path("run.csv"),
                      "--durable",
                      "keeper",
                      "--split",
                      "0.5",
                      "--from-start",
                      "--timeout",
                      "60",
                      "-q"};
    auto pub =
        pubDir.Start({"acquire", "-R", "2", "-n", "400", "-c", "1-3", "-o", dir_.Path("direct.csv"),
                      "--publish", srv.Url(), "--subject", "korvat.dur", "-q"});
    auto rec1 = rec1Dir.Start(record);
    ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(dir_.Path("run.0002.csv")); }, 60s));
    rec1->Signal(SIGKILL);
    rec1->Wait(10000);
    // The killed recorder's claim on the name lapses by itself.
    ToolRun r2;
    for (int attempt = 0; attempt < 60; ++attempt) {
        r2 = rec2Dir.Start(record)->Wait(90000);
        if (r2.err.find("is in use") == std::string::npos) break;
        std::this_thread::sleep_for(500ms);
    }
    ASSERT_EQ(r2.code, 0) << r2.err;
    ASSERT_EQ(pub->Wait(60000).code, 0);
    const std::string direct = ReadFile(dir_.Path("direct.csv"));
    EXPECT_EQ(Rows(direct).size(), 400u * 500u);
    EXPECT_TRUE(SameText(Joined(dir_, "run"), direct));
    // Segments and the recorder's record only: no temporaries of the killed
    // run left.
    for (const std::string& f : dir_.Files())
        EXPECT_TRUE(f == "direct.csv" || f == "srv" || f.rfind("run.", 0) == 0) << f;
    // Without its record (the files removed) it starts over, whatever the
    // consumer on the server had reached.
    for (const std::string& f : dir_.Files())
        if (f.rfind("run.", 0) == 0) std::filesystem::remove(dir_.Path(f));
    const ToolRun r3 = rec2Dir.Run(record);
    ASSERT_EQ(r3.code, 0) << r3.err;
    EXPECT_TRUE(SameText(Joined(dir_, "run"), direct));
}

TEST_F(Nats, DurableRecorderStartedAgainOnALaterRunWritesItASeriesOfItsOwn) {
    struct Case {
        const char* name;
        bool wipe;  // the server starts again on an empty store between the runs
    } cases[] = {{"the same stream", false}, {"the stream made anew", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scratch work;
        NatsServer srv(work.Dir() / "srv");
        const Args record{"record",
                          "--from",
                          srv.Url(),
                          "--subject",
                          "korvat.later",
                          "-o",
                          work.Path("run.csv"),
                          "--durable",
                          "keeper",
                          "--split",
                          "0.5",
                          "--from-start",
                          "--timeout",
                          "20",
                          "-q"};
        const auto publish = [&](const char* direct) {
            const ToolRun p = work.Run({"acquire", "-n", "30", "-c", "1-2", "-o", work.Path(direct),
                                        "--publish", srv.Url(), "--subject", "korvat.later", "-q"});
            ASSERT_EQ(p.code, 0) << p.err;
        };
        publish("first.csv");
        const ToolRun r1 = work.Run(record);
        ASSERT_EQ(r1.code, 0) << r1.err;
        if (c.wipe) {
            srv.Stop();
            std::filesystem::remove_all(work.Dir() / "srv" / "store");
            srv.Restart();
        }
        publish("second.csv");
        // Its rounds count from 0 too: none is taken for one already
        // written, and the first run's segments are left as they are.
        const ToolRun r2 = work.Run(record);
        ASSERT_EQ(r2.code, 0) << r2.err;
        EXPECT_TRUE(SameText(Joined(work, "run"), ReadFile(work.Path("first.csv"))));
        EXPECT_TRUE(SameText(Joined(work, "run.run2"), ReadFile(work.Path("second.csv"))));
        EXPECT_NE(ReadFile(work.Path("run.csv.durable")).find("series 2\n"), std::string::npos);
    }
}

TEST_F(Nats, SecondRecorderOnADurableNameInUseIsRefused) {
    NatsServer srv(dir_.Dir() / "srv");
    Scratch pubDir, aDir, bDir;
    auto pub = pubDir.Start({"acquire", "-n", "60", "-c", "1-2", "-o", dir_.Path("direct.csv"),
                             "--publish", srv.Url(), "--subject", "korvat.two", "-q"});
    const auto record = [&](const std::string& out) {
        return Args{"record", "--from",       srv.Url(),   "--subject", "korvat.two",
                    "-o",     dir_.Path(out), "--durable", "pair",      "--split",
                    "1",      "--from-start", "--timeout", "60",        "-q"};
    };
    auto a = aDir.Start(record("a.csv"));
    ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(dir_.Path("a.0001.csv")); }, 60s));
    // Sharing the consumer, each would get every other round.
    const ToolRun b = bDir.Run(record("b.csv"));
    EXPECT_EQ(b.code, 1);
    ASSERT_EQ(b.ErrLines().size(), 1u) << b.err;
    EXPECT_NE(b.err.find("durable name pair is in use by korvat on"), std::string::npos) << b.err;
    EXPECT_TRUE(bDir.Files().empty());
    const ToolRun ra = a->Wait(60000);
    ASSERT_EQ(ra.code, 0) << ra.err;
    ASSERT_EQ(pub->Wait(60000).code, 0);
    const std::string direct = ReadFile(dir_.Path("direct.csv"));
    EXPECT_TRUE(SameText(Joined(dir_, "a"), direct));
    // Freed at the first one's end: the name is taken at once, and the
    // second recorder, with no record of its own, records the whole run.
    const ToolRun again = bDir.Run(record("b.csv"));
    ASSERT_EQ(again.code, 0) << again.err;
    EXPECT_TRUE(SameText(Joined(dir_, "b"), direct));
}

TEST_F(Nats, DurableRecorderRefusesSegmentsItDidNotWrite) {
    NatsServer srv(dir_.Dir() / "srv");
    const std::string header = "korvat durable record 1\n";
    const std::string mine =
        header +
        "durable keep\nstream korvat_dur\nsubject korvat.dur\nrounds_per_segment 20\n"
        "first_segment 1\nsegment 2\nlast_round 39\nseq 41\n";
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> files;
        const char* says;
    } cases[] = {
        {"an old segment, no record",
         {{"r.0001.csv", "old data\n"}},
         "r.0001.csv was not written by durable recorder keep (no "},
        {"a segment beyond the record's",
         {{"r.csv.durable", mine},
          {"r.0001.csv", "1\n"},
          {"r.0002.csv", "2\n"},
          {"r.0007.csv", "old\n"}},
         "r.0007.csv was not written by durable recorder keep ("},
        {"the record of another name",
         {{"r.csv.durable", header + "durable other\nstream korvat_dur\nsubject korvat.dur\n"
                                     "rounds_per_segment 20\nfirst_segment 1\nsegment 1\n"
                                     "last_round 19\nseq 20\n"}},
         "is the record of durable recorder other"},
        {"not a record",
         {{"r.csv.durable", "durable keep\n"}},
         "is not a durable recorder's record"},
        {"a record with a field missing",
         {{"r.csv.durable", header + "durable keep\n"}},
         "fields missing"},
        {"a record with a bad run id", {{"r.csv.durable", mine + "run_id 12\n"}}, "bad run_id"},
        {"a record with control characters",
         {{"r.csv.durable", mine + "note \x1b[2J\n"}},
         "unprintable characters"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scratch work;
        for (const auto& [name, text] : c.files) std::ofstream(work.Path(name)) << text;
        const std::vector<std::string> before = work.Files();
        const ToolRun r =
            work.Run({"record", "--from", srv.Url(), "--subject", "korvat.dur", "-o",
                      work.Path("r.csv"), "--durable", "keep", "--split", "1", "--timeout", "5"});
        EXPECT_EQ(r.code, 1);
        ASSERT_EQ(r.ErrLines().size(), 1u) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        // Nothing replaced, nothing added.
        EXPECT_EQ(work.Files(), before);
        for (const auto& [name, text] : c.files)
            EXPECT_TRUE(SameText(ReadFile(work.Path(name)), text)) << name;
    }
}

// Rounds of 2 columns: which came in remote, compared with direct.
struct Compared {
    std::uint64_t lostRounds = 0;  // in remote, not in direct
    std::uint64_t wrong = 0;       // values that differ
};
Compared Compare(const std::string& direct, const std::string& remote) {
    std::vector<std::string> d = Rows(direct), r = Rows(remote);
    Compared c;
    if (d.size() != r.size()) {
        c.wrong = ~0ULL;
        return c;
    }
    for (std::size_t k = 0; k < d.size(); k += 500) {
        bool lost = false;
        for (std::size_t j = k; j < k + 500 && j < d.size(); ++j) {
            if (r[j] == d[j]) continue;
            const std::string t = d[j].substr(0, d[j].find(','));
            if (r[j] == t + ",,")
                lost = true;
            else
                ++c.wrong;
        }
        c.lostRounds += lost;
    }
    return c;
}

TEST_F(Nats, ServerRestartedMidStreamLosesNothingSilently) {
    struct Case {
        const char* buffer;
        bool expectLoss;
    } cases[] = {{"10", false}, {"0.3", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.buffer);
        Scratch work, pubDir;
        NatsServer srv(work.Dir() / "srv");
        auto pub = pubDir.Start({"acquire", "-n", "100", "-c", "1-2", "-o", work.Path("direct.csv"),
                                 "--publish", srv.Url(), "--subject", "korvat.rs",
                                 "--publish-buffer", c.buffer});
        // Down for longer than the small buffer holds (20 rounds/s).
        std::this_thread::sleep_for(1500ms);
        srv.Stop();
        std::this_thread::sleep_for(1500ms);
        srv.Restart();
        const ToolRun p = pub->Wait(60000);
        ASSERT_EQ(p.code, 0) << p.err;
        EXPECT_GE(Number(p.out, "([0-9]+) reconnects"), 1u) << p.out;
        const ToolRun r = work.Run({"record", "--from", srv.Url(), "--subject", "korvat.rs", "-o",
                                    work.Path("remote.csv"), "--from-start", "--frames", "100",
                                    "--timeout", "20", "-q"});
        ASSERT_EQ(r.code, 0) << r.err;
        const Compared got =
            Compare(ReadFile(work.Path("direct.csv")), ReadFile(work.Path("remote.csv")));
        EXPECT_EQ(got.wrong, 0u);
        const std::uint64_t said = Number(p.err, "warning: ([0-9]+) rounds not published");
        if (c.expectLoss) {
            EXPECT_GT(got.lostRounds, 0u);
            EXPECT_EQ(said, got.lostRounds) << p.err;
        } else {
            EXPECT_EQ(got.lostRounds, 0u);
            EXPECT_EQ(said, ~0ULL) << p.err;
        }
    }
}

// One line on stderr with the exit code, no secret in it, no file left.
void OneLineError(const ToolRun& r, int code, const char* says, const Scratch& work) {
    EXPECT_EQ(r.code, code) << r.err;
    // An ASSERT needs a function returning void and leaves only this helper; the calling test goes
    // on with its next case.
    ASSERT_EQ(r.ErrLines().size(), 1u) << r.err;
    EXPECT_NE(r.err.find(says), std::string::npos) << r.err;
    // The tokens used in the URLs end in "Tok", so this finds a URL printed with its token,
    // whether wrongTok or rightTok.
    EXPECT_EQ(r.err.find("Tok@"), std::string::npos) << r.err;
    EXPECT_TRUE(work.Files().empty());
}

TEST_F(Nats, RecorderOnStandardOutputIsTheFileAndEndsQuietlyAtAClosedPipe) {
    NatsServer srv(dir_.Dir() / "srv");
    const ToolRun pub = dir_.Run({"acquire", "-n", "30", "-c", "1-2", "-o", dir_.Path("direct.csv"),
                                  "--publish", srv.Url(), "--subject", "korvat.out", "-q"});
    ASSERT_EQ(pub.code, 0) << pub.err;
    const Args record{"record", "--from", srv.Url(),      "--subject", "korvat.out",
                      "-o",     "-",      "--from-start", "--timeout", "20"};
    // Standard output holds the recording and nothing else.
    const ToolRun all = dir_.Run(record);
    ASSERT_EQ(all.code, 0) << all.err;
    EXPECT_TRUE(SameText(all.out, ReadFile(dir_.Path("direct.csv"))));
    EXPECT_NE(all.err.find("recorded from"), std::string::npos) << all.err;
    // A reader that has all it wanted: exit 0, as acquire does.
    std::string cmd = "'" + std::string(KORVAT_TOOL) + "'";
    for (const std::string& a : record) cmd += " '" + a + "'";
    cmd = "bash -c \"" + cmd + " 2>'" + dir_.Path("err") +
          "' | head -n 20 >/dev/null; exit \\${PIPESTATUS[0]}\"";
    EXPECT_EQ(ExitCode(std::system(cmd.c_str())), 0) << ReadFile(dir_.Path("err"));
    EXPECT_EQ(ReadFile(dir_.Path("err")).find("error"), std::string::npos)
        << ReadFile(dir_.Path("err"));
    // What standard output cannot be.
    const struct {
        Args extra;
        const char* says;
    } refused[] = {{{"--split", "1"}, "--split writes files"}, {{"--format", "hdf5"}, "HDF5"}};
    for (const auto& c : refused) {
        Args args = record;
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        Scratch none;
        OneLineError(none.Run(args), 2, c.says, none);
    }
}

// A recorder whose writer falls behind the stream: its spool holds what it
// can, the rounds it had no room for are lost in the file as whole rounds of
// empty cells, counted, warned about once while recording, and the run
// exits 5 saying how many blocks that came the file lacks.
TEST_F(Nats, RecorderWhoseWriterFallsBehindLosesWholeRoundsAndExitsFive) {
    NatsServer srv(dir_.Dir() / "srv");
    constexpr std::size_t kRounds = 40, kColumns = 4;
    const ToolRun pub = dir_.Run({"acquire", "-R", "2", "-n", std::to_string(kRounds), "-c", "1-4",
                                  "-o", dir_.Path("direct.csv"), "--publish", srv.Url(),
                                  "--subject", "korvat.slow", "-q"});
    ASSERT_EQ(pub.code, 0) << pub.err;
    // A build of the tool whose writer waits until the spool (one round
    // here) has dropped one (tests/tool/held_writer.cpp).
    const ToolRun r =
        dir_.RunBuild(KORVAT_TOOL_HELD_WRITER,
                      {"record", "--from", srv.Url(), "--subject", "korvat.slow", "--from-start",
                       "--timeout", "20", "--host-buffer", "0.01", "-o", dir_.Path("remote.csv")});
    EXPECT_EQ(r.code, 5) << r.err;
    const auto warned = [&] {
        std::size_t n = 0;
        for (std::size_t at = 0;
             (at = r.err.find("warning: the host cannot keep up", at)) != std::string::npos; ++at)
            ++n;
        return n;
    }();
    EXPECT_EQ(warned, 1u) << r.err;
    const std::vector<std::string> errLines = Lines(r.err);
    ASSERT_FALSE(errLines.empty());
    unsigned long long said = 0;
    ASSERT_EQ(
        std::sscanf(errLines.back().c_str(),
                    "korvat: error: recorded, but the host could not keep up: %llu blocks lost",
                    &said),
        1)
        << r.err;
    EXPECT_NE(r.out.find(" dropped by the host (it could not keep up)"), std::string::npos)
        << r.out;

    // Every round is there: as it was published, or lost whole.
    const std::vector<std::string> direct = Rows(ReadFile(dir_.Path("direct.csv")));
    const std::vector<std::string> remote = Rows(ReadFile(dir_.Path("remote.csv")));
    ASSERT_EQ(direct.size(), kRounds * 500);
    ASSERT_EQ(remote.size(), kRounds * 500);
    const auto cells = [](const std::string& row) {
        std::vector<std::string> out;
        std::stringstream in(row);
        for (std::string c; std::getline(in, c, ',');) out.push_back(c);
        out.resize(kColumns + 1);
        return out;
    };
    std::uint64_t cameButDropped = 0, droppedRounds = 0;
    for (std::size_t round = 0; round < kRounds; ++round) {
        const bool kept = remote[round * 500] == direct[round * 500];
        droppedRounds += kept ? 0 : 1;
        for (std::size_t s = 0; s < 500; ++s) {
            const std::size_t k = round * 500 + s;
            if (kept) {
                ASSERT_EQ(remote[k], direct[k]) << "row " << k;
                continue;
            }
            const auto mine = cells(remote[k]);
            EXPECT_EQ(mine[0], cells(direct[k])[0]) << "row " << k;  // the time
            for (std::size_t c = 1; c <= kColumns; ++c)
                ASSERT_TRUE(mine[c].empty()) << "row " << k << ": a part of a lost round";
        }
        if (!kept)
            for (std::size_t c = 1; c <= kColumns; ++c)
                cameButDropped += cells(direct[round * 500])[c].empty() ? 0 : 1;
    }
    EXPECT_GT(droppedRounds, 0u);
    EXPECT_EQ(said, cameButDropped);
}

// A stream made as an administrator would, before any publisher.
void MakeStream(const NatsServer& srv, const char* name, const char* subject, std::int64_t maxBytes,
                std::int32_t maxMsgSize) {
    publish::LinkOptions o;
    o.address = publish::ParseNatsAddress(srv.Url());
    jsOptions js;
    jsOptions_Init(&js);
    publish::Link link(o, &js);
    const std::string meta = std::string(subject) + ".meta";
    const char* subjects[] = {subject, meta.c_str()};
    jsStreamConfig cfg;
    jsStreamConfig_Init(&cfg);
    cfg.Name = name;
    cfg.Subjects = subjects;
    cfg.SubjectsLen = 2;
    cfg.MaxBytes = maxBytes;
    cfg.MaxMsgSize = maxMsgSize;
    cfg.Discard = js_DiscardNew;
    jsStreamInfo* si = nullptr;
    ASSERT_EQ(js_AddStream(&si, link.Js(), &cfg, nullptr, nullptr), NATS_OK);
    jsStreamInfo_Destroy(si);
}

std::vector<std::string> Warnings(const ToolRun& r) {
    std::vector<std::string> w;
    for (const std::string& l : r.ErrLines())
        if (l.find("warning") != std::string::npos) w.push_back(l);
    return w;
}

TEST_F(Nats, RefusingStreamIsOneWarningNoStormAndACompleteLocalFile) {
    struct Case {
        const char* name;
        const char* subject;
        const char* stream;  // non-empty: made before the publisher, with these limits
        std::int64_t maxBytes;
        std::int32_t maxMsgSize;
        bool wipe;  // the server starts again on an empty store
        const char* says;
    } cases[] = {
        {"full, discarding new messages", "korvat.full", "full", 40000, -1, false, "refused"},
        {"messages over its size limit", "korvat.big", "big", 1 << 20, 200, false, "refused"},
        {"gone with the server's store", "korvat.gone", "", -1, -1, true, "made again"},
    };
    // All at once, each against a server of its own: the refusing ones
    // wait the publisher's whole finishing time.
    struct Run {
        std::unique_ptr<Scratch> work;
        std::unique_ptr<NatsServer> srv;
        std::unique_ptr<Background> pub;
    };
    std::vector<Run> runs;
    for (const Case& c : cases) {
        Run r;
        r.work = std::make_unique<Scratch>();
        r.srv = std::make_unique<NatsServer>(r.work->Dir() / "srv");
        Args args{"acquire",
                  "-n",
                  "60",
                  "-c",
                  "1-2",
                  "-o",
                  r.work->Path("direct.csv"),
                  "--publish",
                  r.srv->Url(),
                  "--subject",
                  c.subject};
        if (*c.stream) {
            MakeStream(*r.srv, c.stream, c.subject, c.maxBytes, c.maxMsgSize);
            args.insert(args.end(), {"--stream", c.stream});
        }
        r.pub = r.work->Start(args);
        runs.push_back(std::move(r));
    }
    for (std::size_t k = 0; k < runs.size(); ++k) {
        if (!cases[k].wipe) continue;
        Run& r = runs[k];
        std::this_thread::sleep_for(1500ms);
        r.srv->Stop();
        std::filesystem::remove_all(r.work->Dir() / "srv" / "store");
        r.srv->Restart();
    }
    for (std::size_t k = 0; k < runs.size(); ++k) {
        const Case& c = cases[k];
        SCOPED_TRACE(c.name);
        const ToolRun p = runs[k].pub->Wait(90000);
        ASSERT_EQ(p.code, 0) << p.err;
        const std::vector<std::string> warned = Warnings(p);
        ASSERT_EQ(warned.size(), 1u) << p.err;
        EXPECT_NE(warned[0].find(c.says), std::string::npos) << warned[0];
        EXPECT_NE(warned[0].find("the local file is complete"), std::string::npos) << warned[0];
        // Backing off, not resending as fast as the server answers.
        EXPECT_LT(Number(p.out, "([0-9]+) sent again"), 5000u) << p.out;
        EXPECT_EQ(Rows(ReadFile(runs[k].work->Path("direct.csv"))).size(), 60u * 500u);
        if (!c.wipe) continue;
        // The stream made again holds the run's metadata and what came after.
        const ToolRun rec = runs[k].work->Run({"record", "--from", runs[k].srv->Url(), "--subject",
                                               c.subject, "-o", runs[k].work->Path("remote.csv"),
                                               "--from-start", "--timeout", "20", "-q"});
        ASSERT_EQ(rec.code, 0) << rec.err;
        const std::vector<std::string> remote = Rows(ReadFile(runs[k].work->Path("remote.csv")));
        EXPECT_FALSE(remote.empty());
    }
}

bool StreamThere(const NatsServer& srv, const char* name) {
    publish::LinkOptions o;
    o.address = publish::ParseNatsAddress(srv.Url());
    jsOptions js;
    jsOptions_Init(&js);
    publish::Link link(o, &js);
    jsStreamInfo* si = nullptr;
    const bool there = js_GetStreamInfo(&si, link.Js(), name, nullptr, nullptr) == NATS_OK;
    jsStreamInfo_Destroy(si);
    return there;
}

TEST_F(Nats, PublisherReconnectedBeforeItsFirstRoundGoesOn) {
    NatsServer srv(dir_.Dir() / "srv");
    Scratch simDir, pubDir;
    const std::string port = std::to_string(FreePort());
    // A board that does not answer yet: the publisher is connected, and has
    // sent nothing, when the server goes away and comes back.
    auto board = simDir.Start({"sim", "--port", port});
    board->Signal(SIGSTOP);
    auto pub = pubDir.Start({"acquire", "-b", "127.0.0.1:" + port, "--timeout", "60", "-n", "20",
                             "-c", "1", "-o", dir_.Path("direct.csv"), "--publish", srv.Url(),
                             "--subject", "korvat.early"});
    ASSERT_TRUE(WaitFor([&] { return StreamThere(srv, "korvat_early"); }, 30s));
    srv.Stop();
    srv.Restart();
    // Reconnected by then (it tries every 250 ms).
    std::this_thread::sleep_for(2s);
    board->Signal(SIGCONT);
    const ToolRun p = pub->Wait(60000);
    ASSERT_EQ(p.code, 0) << p.err;
    EXPECT_GE(Number(p.out, "([0-9]+) reconnects"), 1u) << p.out;
    EXPECT_EQ(Number(p.out, "([0-9]+) stored"), 20u) << p.out;
}

TEST_F(Nats, ReplicatedStreamOutlivesAKilledClusterNode) {
    const unsigned routes[3] = {FreePort(), FreePort(), FreePort()};
    std::vector<std::unique_ptr<NatsServer>> nodes;
    for (int k = 0; k < 3; ++k) {
        std::string peers;
        for (int j = 0; j < 3; ++j)
            if (j != k)
                peers += (peers.empty() ? "" : ",") + std::string("nats://127.0.0.1:") +
                         std::to_string(routes[j]);
        nodes.push_back(std::make_unique<NatsServer>(
            dir_.Dir() / ("n" + std::to_string(k)),
            Args{"--name", "n" + std::to_string(k), "--cluster_name", "kc", "--cluster",
                 "nats://127.0.0.1:" + std::to_string(routes[k]), "--routes", peers}));
    }
    // JetStream takes requests once the nodes have chosen a leader.
    ASSERT_TRUE(WaitFor(
        [&] {
            for (int k = 0; k < 3; ++k)
                if (ReadFile((dir_.Dir() / ("n" + std::to_string(k)) / "server.log").string())
                        .find("new metadata leader") != std::string::npos)
                    return true;
            return false;
        },
        30s));
    const std::string all = nodes[0]->Url() + "," + nodes[1]->Url() + "," + nodes[2]->Url();
    Scratch pubDir;
    std::unique_ptr<Background> pub;
    // The first requests may still meet a cluster that is settling.
    for (int attempt = 0; attempt < 20; ++attempt) {
        pub = pubDir.Start({"acquire", "-n", "100", "-c", "1-2", "-o", dir_.Path("direct.csv"),
                            "--publish", all, "--subject", "korvat.r3", "--stream-replicas", "3"});
        std::this_thread::sleep_for(1500ms);
        const ToolRun early = pub->Wait(0);
        if (early.code == -1) break;  // running
        pub.reset();
        std::this_thread::sleep_for(500ms);
    }
    ASSERT_TRUE(pub);
    nodes[0]->Kill();  // the one the publisher is connected to
    const ToolRun p = pub->Wait(60000);
    ASSERT_EQ(p.code, 0) << p.err;
    EXPECT_EQ(p.err.find("warning"), std::string::npos) << p.err;
    const ToolRun r = dir_.Run({"record", "--from", nodes[1]->Url() + "," + nodes[2]->Url(),
                                "--subject", "korvat.r3", "-o", dir_.Path("remote.csv"),
                                "--from-start", "--frames", "100", "--timeout", "20", "-q"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(SameText(ReadFile(dir_.Path("remote.csv")), ReadFile(dir_.Path("direct.csv"))));
}

TEST_F(Nats, TokenAndTlsWorkAndTheSecretIsNeverShown) {
    const std::string cert = dir_.Path("cert.pem"), key = dir_.Path("key.pem");
    const std::string cmd =
        "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
        "-addext subjectAltName=IP:127.0.0.1 -keyout '" +
        key + "' -out '" + cert + "' >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    NatsServer srv(dir_.Dir() / "srv",
                   {"--tls", "--tlscert", cert, "--tlskey", key, "--auth", "s3cretTok"});
    const std::string url = "tls://s3cretTok@127.0.0.1:" + std::to_string(srv.Port());
    Scratch work;
    const ToolRun pub = work.Run({"acquire", "-n", "10", "-c", "1", "-o", work.Path("direct.csv"),
                                  "--publish", url, "--nats-ca", cert, "--subject", "korvat.tls"});
    ASSERT_EQ(pub.code, 0) << pub.err;
    const ToolRun rec =
        work.Run({"record", "--from", url, "--nats-ca", cert, "--subject", "korvat.tls", "-o",
                  work.Path("remote.csv"), "--from-start", "--timeout", "10"});
    ASSERT_EQ(rec.code, 0) << rec.err;
    EXPECT_TRUE(SameText(ReadFile(work.Path("remote.csv")), ReadFile(work.Path("direct.csv"))));
    for (const ToolRun* r : {&pub, &rec}) {
        EXPECT_EQ((r->out + r->err).find("s3cret"), std::string::npos) << r->out << r->err;
        EXPECT_NE(r->out.find("tls://127.0.0.1:"), std::string::npos) << r->out;
    }
    // Without the CA the server's certificate is not trusted.
    const ToolRun untrusted = work.Run({"record", "--from", url, "--subject", "korvat.tls", "-o",
                                        work.Path("x.csv"), "--timeout", "5"});
    EXPECT_EQ(untrusted.code, 1);
    EXPECT_EQ(untrusted.ErrLines().size(), 1u) << untrusted.err;
    EXPECT_EQ(untrusted.err.find("s3cret"), std::string::npos) << untrusted.err;
    // A CA asks for TLS, even with nats://: a server without it is refused,
    // not spoken to in the clear.
    NatsServer plain(dir_.Dir() / "plain", {"--auth", "s3cretTok"});
    const std::string clear = "nats://s3cretTok@127.0.0.1:" + std::to_string(plain.Port());
    for (const Args& args : {Args{"acquire", "-n", "3", "-o", "x.csv", "--publish", clear,
                                  "--nats-ca", cert, "--subject", "korvat.tls"},
                             Args{"record", "--from", clear, "--nats-ca", cert, "--subject",
                                  "korvat.tls", "-o", "x.csv", "--timeout", "5"}}) {
        Scratch none;
        const ToolRun r = none.Run(args);
        EXPECT_EQ(r.code, 1) << args[0];
        EXPECT_EQ(r.ErrLines().size(), 1u) << r.err;
        EXPECT_NE(r.err.find("TLS"), std::string::npos) << r.err;
        EXPECT_TRUE(none.Files().empty());
    }
}

TEST_F(Nats, BadInputIsOneLineANonZeroExitAndNothingLeftBehind) {
    NatsServer srv(dir_.Dir() / "srv", {"--auth", "rightTok"});
    const std::string port = std::to_string(srv.Port());
    const std::string nobody = "nats://127.0.0.1:" + std::to_string(FreePort());
    struct Case {
        std::string url, subject;
        int code;
        const char* says;
    } cases[] = {
        {"nats//127.0.0.1:" + port, "korvat.bad", 2, "malformed NATS URL"},
        {"nats://127.0.0.1:99999", "korvat.bad", 2, "malformed NATS URL"},
        {nobody, "korvat.bad", 1, "cannot connect"},
        {"nats://wrongTok@127.0.0.1:" + port, "korvat.bad", 1, "cannot connect"},
        {"nats://rightTok@127.0.0.1:" + port, "korvat. bad", 2, "bad subject"},
    };
    auto argsFor = [](const std::string& command, const Case& c) -> Args {
        if (command == "acquire")
            return {"acquire",   "-n",  "5",         "-o",     "out.csv",
                    "--publish", c.url, "--subject", c.subject};
        if (command == "record")
            return {"record", "--from",  c.url,       "--subject", c.subject,
                    "-o",     "out.csv", "--timeout", "2"};
        return {"view",     "--from",      c.url,       "--subject", c.subject,
                "--listen", "127.0.0.1:0", "--timeout", "2"};
    };
    std::vector<std::string> commands{"acquire", "record"};
#ifdef KORVAT_TEST_VIEW
    commands.push_back("view");
#endif
    for (const Case& c : cases) {
        for (const std::string& command : commands) {
            SCOPED_TRACE(c.url + " " + c.subject + " " + command);
            Scratch work;
            OneLineError(work.Run(argsFor(command, c)), c.code, c.says, work);
        }
    }
    Scratch work;
    const ToolRun r = work.Run({"record", "--from", srv.Url(), "--subject", "korvat.x", "-o",
                                "out.csv", "--durable", "d"});
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.err.find("--durable needs --split"), std::string::npos) << r.err;
    // A recorder whose stream never comes gives up after --timeout.
    const ToolRun late = work.Run({"record", "--from", "nats://rightTok@127.0.0.1:" + port,
                                   "--subject", "korvat.none", "-o", "out.csv", "--timeout", "1"});
    EXPECT_EQ(late.code, 1);
    EXPECT_NE(late.err.find("no stream korvat_none"), std::string::npos) << late.err;
    EXPECT_TRUE(work.Files().empty());
#ifdef KORVAT_TEST_VIEW
    // The view: a stream that never comes, what a stream tells by itself
    // asked of it all the same, and a channel it does not hold.
    const std::string url = "nats://rightTok@127.0.0.1:" + port;
    // A run on the stream: its rounds bring the channels it holds.
    Scratch pubDir;
    auto pub = pubDir.Start({"acquire", "-s", "60", "-c", "1-2", "-o", pubDir.Path("x.csv"),
                             "--publish", url, "--subject", "korvat.two"});
    struct ViewCase {
        Args extra;
        int code;
        const char* says;
    } viewCases[] = {
        {{"--subject", "korvat.none", "--timeout", "1"}, 1, "no stream korvat_none"},
        {{"--subject", "korvat.two", "--board", "127.0.0.1:5000"}, 2, "--board"},
        {{"--subject", "korvat.two", "--rate", "2"}, 2, "--rate"},
        {{"--subject", "korvat.two", "-c", "2-3"}, 2, "channel 3 is not in stream korvat_two"},
    };
    for (const ViewCase& c : viewCases) {
        Args args{"view", "--from", url, "--listen", "127.0.0.1:0", "--seconds", "5"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        SCOPED_TRACE(c.says);
        OneLineError(work.Run(args), c.code, c.says, work);
    }
    pub->Signal(SIGINT);
    EXPECT_EQ(pub->Wait(30000).code, 0);
#endif
}

}  // namespace
}  // namespace korvat::test
