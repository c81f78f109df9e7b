// The round and metadata messages, and the names and addresses the user
// gives, without a server.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "publish/meta_message.h"
#include "publish/nats_url.h"
#include "publish/round_message.h"
#include "publish/subject_match.h"

namespace korvat::publish {
namespace {

constexpr unsigned kS = acquire::kSamplesPerBlock;

// Three columns (channels 5, 1, 2), the one of channel 1 missing.
struct Fixture {
    std::vector<unsigned> channels{5, 1, 2};
    std::vector<float> values = std::vector<float>(kS * 3);
    std::vector<std::int64_t> times{3000, 0, 2000};
    acquire::Rows rows;
    Fixture() {
        for (unsigned s = 0; s < kS; ++s)
            for (unsigned c = 0; c < 3; ++c)
                values[s * 3 + c] = c == 1 ? NAN : float(c * 1000 + s) / 7;
        rows.round = 123456789012ULL;
        rows.columns = 3;
        rows.values = values.data();
        rows.missingMask = 2;
        rows.missingBlocks = 1;
        rows.receiveTimeNs = times.data();
        rows.pkgCnt = 77;
        rows.timerMark = 0xdeadbeef;
        rows.haveCount = true;
        rows.epoch = 3;
    }
    std::string meta = "{\"type\":\"korvat.meta\"}";
    std::vector<unsigned char> Encode(const std::string& board = "lab-1") const {
        std::vector<unsigned char> out(MaxMessageBytes(board.size(), 3, meta.size()));
        RoundHeader h;
        h.board = board;
        for (std::size_t k = 0; k < kRunIdBytes; ++k)
            h.runId[k] = static_cast<std::uint8_t>(k * 17);
        h.meta = meta;
        h.sampleRate = 10000;
        h.rangeCode = 2;
        out.resize(EncodeRound(rows, channels.data(), h, out.data()));
        return out;
    }
};

TEST(RoundMessage, CarriesTheRoundAndTheVoltsOfThePresentChannels) {
    Fixture f;
    const std::vector<unsigned char> m = f.Encode();
    // The lost block takes nothing; each present one its time and values.
    EXPECT_EQ(m.size(), HeaderBytes(5, f.meta.size()) + 2 * (8 + kS * sizeof(float)));
    RoundView v;
    std::string why;
    ASSERT_TRUE(DecodeRound(m.data(), m.size(), &v, &why)) << why;
    EXPECT_EQ(v.header.board, "lab-1");
    EXPECT_EQ(RunIdHex(v.header.runId), "00112233445566778899aabbccddeeff");
    EXPECT_EQ(v.header.meta, f.meta);
    EXPECT_EQ(v.header.round, 123456789012ULL);
    EXPECT_EQ(v.header.epoch, 3u);
    EXPECT_EQ(v.header.pkgCnt, 77u);
    EXPECT_EQ(v.header.timerMark, 0xdeadbeefu);
    EXPECT_EQ(v.header.receiveTimeNs, 2000);  // the round's first arrival
    EXPECT_EQ(v.header.sampleRate, 10000);
    EXPECT_EQ(v.header.rangeCode, 2);
    EXPECT_EQ(v.header.channelMask, (1u << 4) | 1u | 2u);
    EXPECT_EQ(v.header.lostMask, 1u);
    EXPECT_EQ(v.header.flags, kFlagHaveCount);
    // Each block keeps its own arrival.
    EXPECT_EQ(v.ReceiveTimeNs(5), 3000);
    EXPECT_EQ(v.ReceiveTimeNs(2), 2000);
    EXPECT_EQ(v.ReceiveTimeNs(1), 0);
    float block[kS];
    EXPECT_FALSE(v.Volts(1, block));
    EXPECT_FALSE(v.Volts(3, block));
    for (unsigned c : {5u, 2u}) {
        ASSERT_TRUE(v.Volts(c, block)) << c;
        const unsigned col = c == 5 ? 0 : 2;
        for (unsigned s = 0; s < kS; ++s)
            ASSERT_EQ(block[s], f.values[s * 3 + col]) << c << " " << s;
    }
    // As blocks: the present channels only, in channel order.
    std::vector<acquire::Block> blocks(acquire::kChannels);
    ASSERT_EQ(v.Blocks(500, blocks.data()), 2u);
    for (std::size_t k = 0; k < 2; ++k) {
        const acquire::Block& b = blocks[k];
        EXPECT_EQ(b.channel, k == 0 ? 2u : 5u);
        EXPECT_EQ(b.round, 123456789012ULL);
        EXPECT_EQ(b.epoch, 3u);
        EXPECT_EQ(b.pkgCnt, 77u);
        EXPECT_EQ(b.receiveTimeNs, k == 0 ? 2000 : 3000);
        EXPECT_DOUBLE_EQ(b.hostTime, k == 0 ? 1500e-9 : 2500e-9);
        EXPECT_EQ(b.volts[kS - 1], f.values[(kS - 1) * 3 + (k == 0 ? 2 : 0)]);
    }
    std::uint64_t round = 0;
    ASSERT_TRUE(PeekRound(m.data(), m.size(), &round));
    EXPECT_EQ(round, 123456789012ULL);
}

TEST(RoundMessage, EndMessageHasNoValues) {
    std::vector<unsigned char> out(MaxMessageBytes(3, 0));
    RoundHeader h;
    h.board = "abc";
    h.round = 600;
    h.channelMask = 0xff;
    out.resize(EncodeEnd(h, out.data()));
    RoundView v;
    ASSERT_TRUE(DecodeRound(out.data(), out.size(), &v, nullptr));
    EXPECT_TRUE(v.header.flags & kFlagEnd);
    EXPECT_EQ(v.header.round, 600u);
    float block[kS];
    EXPECT_FALSE(v.Volts(1, block));
}

TEST(RoundMessage, LongBoardNamesAreCut) {
    Fixture f;
    const std::string name(400, 'b');
    const std::vector<unsigned char> m = f.Encode(name);
    RoundView v;
    ASSERT_TRUE(DecodeRound(m.data(), m.size(), &v, nullptr));
    EXPECT_EQ(v.header.board, name.substr(0, kMaxBoardName));
}

TEST(RoundMessage, RefusesWhatIsNotAWholeMessageOfThisVersion) {
    Fixture f;
    const std::vector<unsigned char> good = f.Encode();
    const std::size_t tail = 9 + 5 + 16;  // the fixed fields after the name and run id start here
    // The first block's receive time (channel 2's, 2000) follows the header.
    const std::size_t times = HeaderBytes(5, f.meta.size());
    struct Case {
        const char* name;
        void (*change)(std::vector<unsigned char>&, std::size_t tail, std::size_t times);
    };
    const Case cases[] = {
        {"magic", [](std::vector<unsigned char>& m, std::size_t, std::size_t) { m[0] ^= 1; }},
        {"version 1", [](std::vector<unsigned char>& m, std::size_t, std::size_t) { m[4] = 1; }},
        {"version 2", [](std::vector<unsigned char>& m, std::size_t, std::size_t) { m[4] = 2; }},
        {"version 4", [](std::vector<unsigned char>& m, std::size_t, std::size_t) { m[4] = 4; }},
        {"round's time after its first block's",
         [](std::vector<unsigned char>& m, std::size_t t, std::size_t) { m[t + 8 + 4] ^= 1; }},
        {"a block's time before the round's",
         [](std::vector<unsigned char>& m, std::size_t, std::size_t b) { m[b + 1] = 0; }},
        {"metadata longer than the message",
         [](std::vector<unsigned char>& m, std::size_t t, std::size_t) {
             m[t + 8 + 4 + 8 + 4 + 4 + 8 + 1 + 2 + 4 + 4 + 1] = 0x10;
         }},
        {"a byte short",
         [](std::vector<unsigned char>& m, std::size_t, std::size_t) { m.pop_back(); }},
        {"a byte more",
         [](std::vector<unsigned char>& m, std::size_t, std::size_t) { m.push_back(0); }},
        {"header cut",
         [](std::vector<unsigned char>& m, std::size_t t, std::size_t) { m.resize(t + 3); }},
        {"name longer than the message",
         [](std::vector<unsigned char>& m, std::size_t, std::size_t) { m[8] = 255; }},
        {"lost outside the mask",
         [](std::vector<unsigned char>& m, std::size_t t, std::size_t) {
             m[t + 8 + 4 + 8 + 4 + 4 + 8 + 1 + 2 + 4] |= 8;
         }},
        {"blocks of another size", [](std::vector<unsigned char>& m, std::size_t t,
                                      std::size_t) { m[t + 8 + 4 + 8 + 4 + 4 + 8 + 1] = 7; }},
    };
    for (const Case& c : cases) {
        std::vector<unsigned char> m = good;
        c.change(m, tail, times);
        RoundView v;
        std::string why;
        EXPECT_FALSE(DecodeRound(m.data(), m.size(), &v, &why)) << c.name;
        EXPECT_FALSE(why.empty()) << c.name;
    }
    RoundView v;
    EXPECT_FALSE(DecodeRound(good.data(), 3, &v, nullptr));
}

Meta GoodMeta() {
    Meta m;
    m.korvat = "1.0.0";
    m.board = "host \"a\"\\b (simulated) ÄÖ";
    m.simulated = true;
    m.runId = "00112233445566778899aabbccddeeff";
    m.startTime = "2026-12-23T17:00:00.123Z";
    m.startTimeNs = 1798045200123456789LL;  // more digits than a double keeps
    m.sampleRate = 12345.5;
    m.rateCode = 3;
    m.rangeCode = 2;
    m.rangeLow = -20;
    m.rangeHigh = 0;
    m.channels = {8, 1, 32};
    return m;
}

TEST(MetaMessage, RoundTripsEveryField) {
    const Meta m = GoodMeta();
    Meta back;
    std::string why;
    ASSERT_TRUE(DecodeMeta(EncodeMeta(m), &back, &why)) << why;
    EXPECT_EQ(back.korvat, m.korvat);
    EXPECT_EQ(back.board, m.board);
    EXPECT_TRUE(back.simulated);
    EXPECT_EQ(back.runId, m.runId);
    EXPECT_EQ(back.startTime, m.startTime);
    EXPECT_EQ(back.startTimeNs, m.startTimeNs);
    EXPECT_EQ(back.sampleRate, m.sampleRate);
    EXPECT_EQ(back.rateCode, 3u);
    EXPECT_EQ(back.rangeCode, 2u);
    EXPECT_EQ(back.rangeLow, -20);
    EXPECT_EQ(back.channels, m.channels);
    // Fields a later version of this one adds are passed over.
    std::string text = EncodeMeta(m);
    text.insert(1, "\"later\":[\"x\"],");
    EXPECT_TRUE(DecodeMeta(text, &back, &why)) << why;
}

// Names, units, scales, offsets and notes: carried as the tool took them,
// left out where there are none, and refused out of the tool's bounds.
TEST(MetaMessage, CarriesLabelsAndNotesWithinTheirBounds) {
    Meta m = GoodMeta();
    m.labels = {{"pump", "", 1, 0}, {"", "bar", 2.5, 0.1}, {"Druck \\ ü", "mA", -4, 1e-300}};
    m.notes = {"pump on, valve shut", "second"};
    Meta back;
    std::string why;
    const std::string text = EncodeMeta(m, &why);
    ASSERT_FALSE(text.empty()) << why;
    ASSERT_TRUE(DecodeMeta(text, &back, &why)) << why;
    EXPECT_EQ(back.labels, m.labels);
    EXPECT_EQ(back.notes, m.notes);
    ASSERT_TRUE(DecodeMeta(EncodeMeta(GoodMeta()), &back, &why)) << why;
    EXPECT_TRUE(back.labels.empty() && back.notes.empty());
    EXPECT_EQ(EncodeMeta(GoodMeta()).find("channel_names"), std::string::npos);

    auto with = [&](const std::string& from, const std::string& to) {
        std::string t = text;
        const auto at = t.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return at == std::string::npos ? t : t.replace(at, from.size(), to);
    };
    const std::string names = "\"channel_names\":[\"pump\",\"\",";
    const std::string cases[] = {
        with(names, "\"channel_names\":[\"pump\","),
        with(names, "\"channel_names\":[\"pu\\u0007mp\",\"\","),
        with(names, "\"channel_names\":[\"" + std::string(65, 'x') + "\",\"\","),
        with(names, "\"channel_names\":[\"a,b\",\"\","),
        with(names, "\"channel_names\":[7,\"\","),
        with(names, "\"channel_names\":\"pump\",\"x\":[\"\","),
        with(names, "\"x\":[\"pump\",\"\","),
        with("\"channel_units\":[\"\",\"bar\"", "\"channel_units\":[\"\",\"V\""),
        with("\"channel_units\":[\"\",\"bar\"", "\"channel_units\":[\"\",\"\""),
        with("\"channel_units\":[\"\",\"bar\"",
             "\"channel_units\":[\"\",\"" + std::string(17, 'm') + "\""),
        with("\"channel_scales\":[1.0,2.5", "\"channel_scales\":[1.0,0"),
        with("\"channel_scales\":[1.0,2.5", "\"channel_scales\":[1.0,1e999"),
        with("\"channel_scales\":[1.0,2.5", "\"channel_scales\":[2.0,2.5"),
        with("\"channel_scales\":[1.0,2.5", "\"channel_scales\":[1.0,\"2.5\""),
        with("\"notes\":\"pump", "\"notes\":\"\\npump"),
        with("\"notes\":\"pump", "\"notes\":\"\\tpump"),
        with("\"notes\":\"pump", "\"notes\":[\"pump\"],\"x\":\""),
        with("\"notes\":\"pump", "\"notes\":\"" + std::string(1001, 'x')),
        with("\"notes\":\"pump", "\"notes\":\"" + std::string(33, '\n')),
    };
    for (const std::string& c : cases) {
        EXPECT_FALSE(DecodeMeta(c, &back, &why)) << c.substr(0, 400);
        EXPECT_FALSE(why.empty());
    }
    // The publisher sends nothing a reader refuses.
    Meta bad = GoodMeta();
    bad.labels = {{"pump", "", 1, 0}};
    EXPECT_EQ(EncodeMeta(bad, &why), "");
    EXPECT_NE(why.find("one per channel"), std::string::npos) << why;
}

TEST(MetaMessage, RefusesWhatIsOutOfTheToolsOwnBounds) {
    const std::string text = EncodeMeta(GoodMeta());
    ASSERT_FALSE(text.empty());
    auto with = [&](const std::string& from, const std::string& to) {
        std::string t = text;
        const auto at = t.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return at == std::string::npos ? t : t.replace(at, from.size(), to);
    };
    const std::string board = "\"board\":\"host \\\"a\\\"\\\\b (simulated) ÄÖ\"";
    const std::string cases[] = {
        "",
        "[1,2]",
        text + "x",
        text.substr(0, text.size() - 1),
        with("korvat.meta", "other"),
        with("\"version\":2", "\"version\":1"),
        with("\"version\":2", "\"version\":3"),
        with("\"channels\":[8,1,32]", "\"channels\":[]"),
        with("\"channels\":[8,1,32]", "\"channels\":[33]"),
        with("\"channels\":[8,1,32]", "\"channels\":[1,1]"),
        with("\"channels\":[8,1,32]", "\"channels\":[1.5]"),
        with("\"channels\":[8,1,32]", "\"channels\":[-1]"),
        with("\"sample_rate_hz\":12345.5", "\"sample_rate_hz\":0"),
        with("\"sample_rate_hz\":12345.5", "\"sample_rate_hz\":1e30"),
        with("\"simulated\":true", "\"simulated\":0"),
        // What a hostile publisher sent, and what it became unchecked.
        with(board, "\"board\":\"lab\\n# channels: 1\\n0,1,2\""),
        with(board, "\"board\":\"\\u001b[2J\""),
        with(board, "\"board\":\"\\u0085\""),
        with(board, "\"board\":\"\""),
        with(board, "\"board\":\"" + std::string(200'000, 'b') + "\""),
        with(board, "\"board\":\"" + std::string(256, 'b') + "\""),
        with("\"rate_code\":3", "\"rate_code\":-5"),
        with("\"rate_code\":3", "\"rate_code\":4"),
        with("\"range_code\":2", "\"range_code\":1e30"),
        with("\"range_code\":2", "\"range_code\":3"),
        with("\"range_low_v\":-20.0", "\"range_low_v\":-5.0"),
        with("\"run_id\":\"00112233445566778899aabbccddeeff\"", "\"run_id\":\"0011\""),
        with("\"run_id\":\"00112233445566778899aabbccddeeff\"",
             "\"run_id\":\"00112233445566778899AABBCCDDEEFF\""),
        with("\"start_time_ns\":\"1798045200123456789\"", "\"start_time_ns\":\"-1\""),
        with("\"start_time_ns\":\"1798045200123456789\"",
             "\"start_time_ns\":\"99999999999999999999\""),
        with("\"start_time\":\"2026-12-23T17:00:00.123Z\"", "\"start_time\":\"\\r\""),
        with("\"korvat\":\"1.0.0\"", "\"korvat\":\"1.0\\n\""),
    };
    for (const std::string& c : cases) {
        Meta m;
        std::string why;
        EXPECT_FALSE(DecodeMeta(c, &m, &why)) << c.substr(0, 200);
        EXPECT_FALSE(why.empty());
    }
    // The publisher sends nothing a reader refuses.
    Meta bad = GoodMeta();
    bad.board = "a\nb";
    std::string why;
    EXPECT_EQ(EncodeMeta(bad, &why), "");
    EXPECT_NE(why.find("board"), std::string::npos) << why;
}

TEST(NatsAddress, ParsesServersAndKeepsSecretsOutOfWhatIsShown) {
    const NatsAddress a = ParseNatsAddress("nats://alice:pa:ss@127.0.0.1:4333,nats://127.0.0.2");
    ASSERT_EQ(a.servers.size(), 2u);
    EXPECT_EQ(a.user, "alice");
    EXPECT_EQ(a.password, "pa:ss");
    EXPECT_EQ(a.servers[0].port, 4333u);
    EXPECT_EQ(a.servers[1].port, 4222u);
    EXPECT_EQ(a.Shown(), "nats://127.0.0.1:4333,nats://127.0.0.2:4222");
    const NatsAddress t = ParseNatsAddress("tls://s3cret@localhost:5000/");
    EXPECT_TRUE(t.servers[0].tls);
    EXPECT_EQ(t.token, "s3cret");
    EXPECT_EQ(t.Shown(), "tls://localhost:5000");
    // Escaped as in any URL; the secret may come with any server of the list.
    const NatsAddress e =
        ParseNatsAddress("nats://127.0.0.1:1,nats://al%40ce:p%2Cw%25@127.0.0.1:2");
    EXPECT_EQ(e.user, "al@ce");
    EXPECT_EQ(e.password, "p,w%");
    EXPECT_EQ(ParseNatsAddress("nats://to%zk%4@h").token, "to%zk%4");
    EXPECT_EQ(ParseNatsAddress("nats://tok@h:1,nats://tok@h:2").token, "tok");
}

TEST(NatsAddress, SecretsAreHiddenWhereverTheyStand) {
    struct Case {
        const char* text;
        const char* url;   // RedactUrl
        const char* free;  // RedactUrls
    } cases[] = {
        {"nats://alice:pw@h:1,nats://tok@h:2", "nats://***@h:1,nats://***@h:2",
         "nats://***@h:1,nats://***@h:2"},
        {"nats://alice:p,w@h:1", "nats://***@h:1", "nats://***@h:1"},
        {"nats://alice:p@w@h:1", "nats://***@h:1", "nats://***@h:1"},
        {"nats://alice:p w@h:1", "nats://***@h:1", "nats://alice:p w@h:1"},
        {"alice:pw@h:1,nats://h:2", "***@h:1,nats://h:2", "alice:pw@h:1,nats://h:2"},
        {"nats:/tok@h:1", "***@h:1", "nats:/tok@h:1"},
        {"nats://h:1", "nats://h:1", "nats://h:1"},
        {"unexpected: nats://tok@h:1 --x a@b, tls://u:p@h:2", "unexpected: nats://***@h:2",
         "unexpected: nats://***@h:1 --x a@b, tls://***@h:2"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(RedactUrl(c.text), c.url) << c.text;
        EXPECT_EQ(RedactUrls(c.text), c.free) << c.text;
    }
}

TEST(NatsAddress, RefusesMalformedOnesWithoutShowingTheirSecrets) {
    const char* cases[] = {
        "",
        "127.0.0.1:4222",
        "http://127.0.0.1:4222",
        "nats//127.0.0.1:4222",
        "nats://",
        "nats://127.0.0.1:",
        "nats://127.0.0.1:0",
        "nats://127.0.0.1:65536",
        "nats://127.0.0.1:42x",
        "nats://@127.0.0.1:4222",
        "nats://:pw@127.0.0.1:4222",
        "nats://127.0.0.1:4222/path",
        "nats://127.0.0.1 :4222",
        "nats://127.0.0.1:4222,tls://127.0.0.1:4223",
        "nats://127.0.0.1:4222,",
        "nats://topsecret@:4222",
        "nats://alice:top,secret@127.0.0.1:4222",
        "nats://alice:top secret@127.0.0.1:4222/x",
        "alice:topsecret@127.0.0.1:4222,nats://127.0.0.1:1",
        "nats://127.0.0.1:1,nats://top:secret@127.0.0.1:2,nats://top:other@127.0.0.1:3",
    };
    for (const char* c : cases) {
        try {
            ParseNatsAddress(c);
            ADD_FAILURE() << "accepted " << c;
        } catch (const BadInput& e) {
            for (const char* secret : {"top", "secret", "other"})
                EXPECT_EQ(std::string(e.what()).find(secret), std::string::npos) << e.what();
        }
    }
}

TEST(Subjects, OnlyPlainSubjectsArePublishedOn) {
    for (const char* ok : {"korvat.lab1", "a", "korvat.lab-1.board_2"})
        EXPECT_NO_THROW(CheckSubject(ok)) << ok;
    for (const char* bad : {"", "korvat. lab1", "korvat.lab 1", "korvat.*", "korvat.>", "korvat..a",
                            ".korvat", "korvat.", "korvat.a.meta", "korvat.\tx"})
        EXPECT_THROW(CheckSubject(bad), BadInput) << bad;
    EXPECT_EQ(DefaultStream("korvat.lab1"), "korvat_lab1");
    EXPECT_NO_THROW(CheckStreamName("korvat_lab1"));
    for (const char* bad : {"", "a.b", "a b", "a*", "a>", "a/b"})
        EXPECT_THROW(CheckStreamName(bad), BadInput) << bad;
}

TEST(Subjects, PatternsMatchAsTheServerMatchesThem) {
    struct Case {
        const char* pattern;
        const char* subject;
        bool match;
    } cases[] = {
        {"korvat.lab1", "korvat.lab1", true},   {"korvat.lab1", "korvat.lab2", false},
        {"korvat.*", "korvat.lab1", true},      {"korvat.*", "korvat.lab1.meta", false},
        {"korvat.>", "korvat.lab1.meta", true}, {"korvat.>", "korvat", false},
        {"*.lab1", "korvat.lab1", true},        {"korvat.lab1", "korvat.lab1.meta", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SubjectMatches(c.pattern, c.subject), c.match) << c.pattern << " " << c.subject;
}

}  // namespace
}  // namespace korvat::publish
