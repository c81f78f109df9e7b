// The stream cannot fool a recorder: run boundaries, strangers' rounds and
// end messages, another publisher, hostile metadata and a stream its limits
// trimmed, against a real nats-server, with messages injected as any client
// could send them.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <regex>
#include <thread>

#include "csv_rows.h"
#include "nats_server.h"
#include "publish/round_message.h"
#include "raw_publisher.h"
#include "stream_messages.h"
#include "support/same_text.h"
#include "tool/run_tool.h"

namespace korvat::test {
namespace {

using namespace std::chrono_literals;
using Args = std::vector<std::string>;
using Message = std::vector<unsigned char>;
using Messages = std::vector<Message>;

// The rounds of a file of MadeRun rounds: each round's first channel value
// (the round's index, or what the run sent), "" if the file has another shape.
std::string RoundsOf(const std::string& csv) {
    const std::vector<std::string> rows = Rows(csv);
    if (rows.size() % 500 != 0) return "rows: " + std::to_string(rows.size());
    std::string out;
    for (std::size_t k = 0; k < rows.size(); k += 500) {
        const std::string& row = rows[k];
        const auto a = row.find(','), b = row.find(',', a + 1);
        out += (out.empty() ? "" : " ") + row.substr(a + 1, b - a - 1);
    }
    return out;
}

std::string Header(const std::string& csv, const std::string& key) {
    for (const std::string& l : Lines(csv))
        if (l.rfind("# " + key + ": ", 0) == 0) return l.substr(key.size() + 4);
    return "";
}

std::vector<Message> Rounds(const MadeRun& run, std::uint64_t from, std::uint64_t to) {
    std::vector<Message> out;
    for (std::uint64_t r = from; r <= to; ++r) out.push_back(run.Round(r));
    return out;
}
std::vector<Message> operator+(std::vector<Message> a, const std::vector<Message>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class NatsStrangers : public ::testing::Test {
  protected:
    Scratch dir_;
};

TEST_F(NatsStrangers, ARecorderWritesEachRunOnlyUnderItsOwnMetadata) {
    NatsServer srv(dir_.Dir() / "srv");
    const MadeRun a('1'), b('2', a.TimeOf(1000)), stranger('9');
    const MadeRun hostile = [] {
        MadeRun h('3');
        std::string text = publish::EncodeMeta(h.meta);
        const std::string board = "\"board\":\"made-up board 51\"";
        text.replace(text.find(board), board.size(),
                     "\"board\":\"lab\\n# channels: 1\\n0,1,2\\u001b[2J\"");
        h.metaText = text;
        return h;
    }();
    std::vector<Message> interleaved;
    for (std::uint64_t r = 0; r <= 10; ++r) {
        interleaved.push_back(a.Round(r));
        if (r < 10) interleaved.push_back(b.Round(r));
    }
    interleaved.push_back(a.End(11));
    const std::string ten = "0 1 2 3 4 5 6 7 8 9";
    std::string bRounds;
    for (int r = 0; r <= 40; ++r) bRounds += (r ? " " : "") + std::to_string(r);

    struct Case {
        const char* what;
        std::vector<Message> messages;
        Args extra;
        // file -> its rounds; the run id it says is its run's (a: 1, b: 2).
        std::vector<std::pair<std::string, std::string>> files;
        std::vector<std::string> warnings;  // in stderr, each once
    } cases[] = {
        {"a run that ends without its end message ends the recording after its last round",
         Rounds(a, 0, 9) + Rounds(b, 0, 40) + Messages{b.End(41)},
         {},
         {{"r.csv", ten}},
         {"ended without its end message"}},
        {"... and with --split the next run goes on in a series of its own",
         Rounds(a, 0, 9) + Rounds(b, 0, 40) + Messages{b.End(41)},
         {"--split", "1000"},
         {{"r.0001.csv", ten}, {"r.run2.0001.csv", bRounds}},
         {"ended without its end message"}},
        {"an end message ends the recording; the next run is not joined to it",
         Rounds(a, 0, 9) + Messages{a.End(10)} + Rounds(b, 0, 5) + Messages{b.End(6)},
         {},
         {{"r.csv", ten}},
         {}},
        {"one round with an absurd index is never written towards",
         Rounds(a, 0, 3) + Messages{a.Round(1'000'000'000)} + Rounds(a, 4, 9) + Messages{a.End(10)},
         {},
         {{"r.csv", ten}},
         {"1 rounds far ahead of their run's pace"}},
        {"strangers' end messages are ignored",
         Rounds(a, 0, 4) + Messages{stranger.End(0), a.End(0)} + Rounds(a, 5, 9) +
             Messages{a.End(10)},
         {},
         {{"r.csv", ten}},
         {"2 end messages that belong to no run"}},
        {"another publisher's interleaved rounds are kept out and named",
         interleaved,
         {},
         {{"r.csv", ten + " 10"}},
         {"10 rounds of other runs", b.meta.runId}},
        {"hostile metadata are refused before they reach a file or the terminal",
         Rounds(hostile, 0, 2) + Messages{Message{1, 2, 3}} + Rounds(a, 0, 9) + Messages{a.End(10)},
         {},
         {{"r.csv", ten}},
         {"3 messages refused as out of bounds (first: metadata message: bad board name"}},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string subject = "korvat.s" + std::to_string(++n);
        {
            RawPublisher raw(srv.Url(), subject);
            for (const Message& m : c.messages) ASSERT_TRUE(raw.Publish(m));
        }
        Scratch work;
        Args args{"record", "--from",           srv.Url(),      "--subject", subject,
                  "-o",     work.Path("r.csv"), "--from-start", "--timeout", "30"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        const ToolRun r = work.Run(args);
        EXPECT_EQ(r.code, 0) << r.err;
        std::vector<std::string> want;
        for (const auto& [file, rounds] : c.files) {
            const std::string text = ReadFile(work.Path(file));
            EXPECT_EQ(RoundsOf(text), rounds) << file;
            // The first series is run "1"'s, a later one run "2"'s.
            EXPECT_EQ(Header(text, "run_id"),
                      file.find("run2") == std::string::npos ? a.meta.runId : b.meta.runId);
            EXPECT_EQ(Header(text, "board"),
                      file.find("run2") == std::string::npos ? a.meta.board : b.meta.board);
            want.push_back(file);
        }
        std::vector<std::string> got = work.Files();
        std::erase_if(got,
                      [](const std::string& f) { return f == "stdout.txt" || f == "stderr.txt"; });
        std::sort(want.begin(), want.end());
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, want);
        for (const std::string& w : c.warnings) {
            const auto at = r.err.find(w);
            EXPECT_NE(at, std::string::npos) << w << "\n" << r.err;
            EXPECT_EQ(r.err.find(w, at + 1), std::string::npos) << "twice: " << w << "\n" << r.err;
        }
        if (c.warnings.empty()) {
            EXPECT_EQ(r.err, "");
        }
        // Nothing of a hostile text on the terminal.
        EXPECT_EQ((r.out + r.err).find('\x1b'), std::string::npos);
    }
}

// Rounds and end messages injected into a live run, with its own id and
// metadata or a stranger's: the recording is the publisher's own file.
TEST_F(NatsStrangers, InjectedRoundsAndEndsLeaveTheRecordingThePublishersOwn) {
    NatsServer srv(dir_.Dir() / "srv");
    Scratch recDir, pubDir;
    auto rec = recDir.Start({"record", "--from", srv.Url(), "--subject", "korvat.inj", "-o",
                             dir_.Path("remote.csv"), "--timeout", "60"});
    std::this_thread::sleep_for(300ms);
    auto pub =
        pubDir.Start({"acquire", "-R", "2", "-n", "600", "-c", "1,2", "-o", dir_.Path("direct.csv"),
                      "--publish", srv.Url(), "--subject", "korvat.inj", "-q"});
    {
        RawPublisher raw(srv.Url(), "korvat.inj");
        Message last;
        const auto until = std::chrono::steady_clock::now() + 60s;
        while ((last = raw.Last()).empty() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(10ms);
        publish::RoundView v;
        ASSERT_TRUE(publish::DecodeRound(last.data(), last.size(), &v, nullptr));
        // The run's own round, far ahead; an end of its own that counts
        // nothing; a stranger's end.
        Message absurd = last;
        const std::uint64_t far = 1'000'000'000;
        std::memcpy(absurd.data() + 9 + v.header.board.size() + publish::kRunIdBytes, &far,
                    sizeof far);
        publish::RoundHeader h = v.header;
        h.round = 0;
        Message ownEnd(publish::MaxMessageBytes(h.board.size(), 0, h.meta.size()));
        ownEnd.resize(publish::EncodeEnd(h, ownEnd.data()));
        EXPECT_TRUE(raw.Publish(absurd));
        EXPECT_TRUE(raw.Publish(ownEnd));
        EXPECT_TRUE(raw.Publish(MadeRun('9').End(0)));
    }
    const ToolRun p = pub->Wait(120000);
    ASSERT_EQ(p.code, 0) << p.err;
    const ToolRun r = rec->Wait(120000);
    ASSERT_EQ(r.code, 0) << r.err;
    const std::string direct = ReadFile(dir_.Path("direct.csv"));
    EXPECT_EQ(Rows(direct).size(), 600u * 500u);
    EXPECT_TRUE(SameText(ReadFile(dir_.Path("remote.csv")), direct));
    EXPECT_NE(r.err.find("1 rounds far ahead"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("2 end messages"), std::string::npos) << r.err;
}

TEST_F(NatsStrangers, ASecondPublisherOnASubjectInUseIsRefused) {
    NatsServer srv(dir_.Dir() / "srv");
    Scratch pubDir, second;
    auto pub =
        pubDir.Start({"acquire", "-R", "2", "-n", "1000", "-c", "1", "-o", pubDir.Path("a.csv"),
                      "--publish", srv.Url(), "--subject", "korvat.one", "-q"});
    {
        RawPublisher raw(srv.Url(), "korvat.one");
        const auto until = std::chrono::steady_clock::now() + 60s;
        while (raw.Last().empty() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(10ms);
    }
    const ToolRun r = second.Run({"acquire", "-n", "5", "-c", "1", "-o", second.Path("b.csv"),
                                  "--publish", srv.Url(), "--subject", "korvat.one"});
    EXPECT_EQ(r.code, 1) << r.err;
    ASSERT_EQ(r.ErrLines().size(), 1u) << r.err;
    EXPECT_TRUE(std::regex_search(
        r.err,
        std::regex(
            "^korvat: error: korvat\\.one is in use by run [0-9a-f]{32} \\(127\\.0\\.0\\.1:[0-9]+ "
            "\\(built-in simulated board\\), last round [0-9]+\\.[0-9] s ago\\)\n$")))
        << r.err;
    EXPECT_FALSE(std::filesystem::exists(second.Path("b.csv")));
    pub->Signal(SIGINT);
    EXPECT_EQ(pub->Wait(60000).code, 0);
    // Its end message stored, the subject is free.
    const ToolRun after = second.Run({"acquire", "-n", "5", "-c", "1", "-o", second.Path("b.csv"),
                                      "--publish", srv.Url(), "--subject", "korvat.one", "-q"});
    EXPECT_EQ(after.code, 0) << after.err;
}

// A stream whose byte limit dropped the run's start: a recorder that joins
// later still has the run's metadata, from the first round it reads.
TEST_F(NatsStrangers, ALateRecorderFindsItsRunsMetadataInATrimmedStream) {
    NatsServer srv(dir_.Dir() / "srv");
    const ToolRun p = dir_.Run({"acquire", "-R", "2", "-n", "300", "-c", "1-4", "-o",
                                dir_.Path("direct.csv"), "--publish", srv.Url(), "--subject",
                                "korvat.trim", "--stream-max-bytes", "1000000", "-q"});
    ASSERT_EQ(p.code, 0) << p.err;
    const ToolRun r = dir_.Run({"record", "--from", srv.Url(), "--subject", "korvat.trim", "-o",
                                dir_.Path("late.csv"), "--from-start", "--timeout", "10"});
    ASSERT_EQ(r.code, 0) << r.err;
    const std::string direct = ReadFile(dir_.Path("direct.csv"));
    const std::string late = ReadFile(dir_.Path("late.csv"));
    // The same facts, and the last rounds of the run value by value.
    for (const char* key : {"board", "run_id", "start_time_ns", "sample_rate_hz", "channels"})
        EXPECT_EQ(Header(late, key), Header(direct, key)) << key;
    const std::vector<std::string> d = Rows(direct), l = Rows(late);
    ASSERT_GT(l.size(), 0u);
    ASSERT_LT(l.size(), d.size());
    std::string tail, got;
    for (std::size_t k = d.size() - l.size(); k < d.size(); ++k) tail += d[k] + "\n";
    for (const std::string& row : l) got += row + "\n";
    EXPECT_TRUE(SameText(got, tail));
}

}  // namespace
}  // namespace korvat::test
