// The NATS client as the publisher and the recorder use it, against a real
// nats-server: callbacks that outlive nothing, fetches that never bring
// more than they asked for, and a durable name held by one reader at a time.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include "nats_server.h"
#include "publish/durable_lease.h"
#include "publish/nats_link.h"
#include "publish/stream_reader.h"
#include "tool/run_tool.h"

namespace korvat::test {
namespace {

using namespace std::chrono_literals;

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds bound) {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

publish::LinkOptions Options(const NatsServer& srv) {
    publish::LinkOptions o;
    o.address = publish::ParseNatsAddress(srv.Url());
    return o;
}

// A stream named name on subject, made through pub's JetStream context.
::testing::AssertionResult AddStream(publish::Link& pub, const char* name, const char* subject) {
    jsStreamConfig cfg;
    jsStreamConfig_Init(&cfg);
    const char* subjects[] = {subject};
    cfg.Name = name;
    cfg.Subjects = subjects;
    cfg.SubjectsLen = 1;
    jsStreamInfo* si = nullptr;
    const natsStatus s = js_AddStream(&si, pub.Js(), &cfg, nullptr, nullptr);
    jsStreamInfo_Destroy(si);
    if (s == NATS_OK) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "stream " << name << ": " << natsStatus_GetText(s);
}

TEST(NatsClient, LinkIsGoneOnlyAfterItsLastCallback) {
    Scratch dir;
    NatsServer srv(dir.Dir() / "srv");
    // The client calls back on a thread of its own; a callback still under
    // way when the Link is freed would read freed memory.
    std::atomic<int> done{0};
    for (int i = 0; i < 3; ++i) {
        publish::LinkOptions o = Options(srv);
        o.onDisconnected = [&done] {
            std::this_thread::sleep_for(100ms);
            ++done;
        };
        jsOptions js;
        jsOptions_Init(&js);
        { publish::Link link(o, &js); }
        EXPECT_EQ(done.load(), i + 1) << "the disconnected callback ran after the Link was gone";
    }
}

TEST(NatsClient, ReaderThatFallsBehindGetsEachMessageOnceAndNoMoreThanAsked) {
    Scratch dir;
    NatsServer srv(dir.Dir() / "srv");
    jsOptions js;
    jsOptions_Init(&js);
    publish::Link pub(Options(srv), &js);
    ASSERT_TRUE(AddStream(pub, "t_rd", "t.rd"));

    publish::ReaderOptions ro;
    ro.link = Options(srv);
    ro.subject = "t.rd";
    ro.fromStart = true;
    ro.waitSeconds = 10;
    publish::StreamReader reader(ro, nullptr);

    // Short fetches of an idle stream first: the server ends a request a
    // moment after the client gave up on it, while the next one waits. Then
    // round-sized messages stream in while the reader takes them slowly.
    constexpr int kMax = 16;
    std::vector<publish::StreamMessage> got;
    for (int i = 0; i < 20; ++i) EXPECT_EQ(reader.Fetch(&got, kMax, 2), 0u);
    constexpr int kMessages = 400;
    std::thread writer([&] {
        std::vector<char> body(64000, 'x');
        for (int i = 0; i < kMessages; ++i) {
            std::memcpy(body.data(), &i, sizeof i);
            js_PublishAsync(pub.Js(), "t.rd", body.data(), static_cast<int>(body.size()), nullptr);
            std::this_thread::sleep_for(1ms);
        }
        jsPubOptions po;
        jsPubOptions_Init(&po);
        po.MaxWait = 20000;
        js_PublishAsyncComplete(pub.Js(), &po);
    });
    std::vector<std::uint64_t> seqs;
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (seqs.size() < kMessages && std::chrono::steady_clock::now() < until) {
        got.clear();
        const std::size_t n = reader.Fetch(&got, kMax, 2);
        ASSERT_LE(n, static_cast<std::size_t>(kMax));
        ASSERT_EQ(n, got.size());
        for (const auto& m : got) seqs.push_back(m.seq);
        std::this_thread::sleep_for(3ms);
    }
    writer.join();
    ASSERT_EQ(seqs.size(), static_cast<std::size_t>(kMessages));
    for (std::size_t k = 0; k < seqs.size(); ++k) ASSERT_EQ(seqs[k], k + 1) << "at " << k;
}

// A reader given up while the server still delivers what it asked for
// (an error found in the first batch): the client's own thread must not
// meet a subscription that is already gone.
TEST(NatsClient, ReaderGoneWhileMessagesStillComeLeavesTheClientWhole) {
    Scratch dir;
    NatsServer srv(dir.Dir() / "srv");
    jsOptions js;
    jsOptions_Init(&js);
    publish::Link pub(Options(srv), &js);
    ASSERT_TRUE(AddStream(pub, "t_gone", "t.gone"));
    const std::vector<char> body(2000, 'x');
    for (int i = 0; i < 256; ++i)
        js_PublishAsync(pub.Js(), "t.gone", body.data(), static_cast<int>(body.size()), nullptr);
    jsPubOptions po;
    jsPubOptions_Init(&po);
    po.MaxWait = 20000;
    ASSERT_EQ(js_PublishAsyncComplete(pub.Js(), &po), NATS_OK);

    publish::ReaderOptions ro;
    ro.link = Options(srv);
    ro.subject = "t.gone";
    ro.fromStart = true;
    ro.waitSeconds = 10;
    for (int i = 0; i < 40; ++i) {
        publish::StreamReader reader(ro, nullptr);
        std::vector<publish::StreamMessage> got;
        // One message taken; the rest of the 64 asked for are on their way.
        ASSERT_EQ(reader.Fetch(&got, 64, 10000) > 0, true) << i;
    }
}

TEST(NatsClient, DurableNameIsHeldByOneReaderAtATime) {
    Scratch dir;
    NatsServer srv(dir.Dir() / "srv");
    jsOptions js;
    jsOptions_Init(&js);
    publish::Link one(Options(srv), &js), two(Options(srv), &js);
    const std::string key = publish::LeaseKey("s.x", "name 1");
    EXPECT_EQ(key, "durable.s=2Ex.name=201");
    const auto refused = [&](const publish::Link& link) {
        try {
            publish::DurableLease l(link, "s.x", "name 1");
            return std::string();
        } catch (const publish::Error& e) {
            return std::string(e.what());
        }
    };
    {
        publish::DurableLease held(one, "s.x", "name 1");
        const std::string why = refused(two);
        EXPECT_NE(why.find("durable name name 1 is in use by korvat on"), std::string::npos) << why;
        EXPECT_NE(why.find(", pid "), std::string::npos) << why;
        // Another name, or another stream's consumer of that name, is free.
        publish::DurableLease other(two, "s.x", "name 2");
        publish::DurableLease elsewhere(two, "s.y", "name 1");
    }
    // Freed at once when its holder ends.
    EXPECT_EQ(refused(two), "");

    // A holder whose entry was taken by another (it was cut off for longer
    // than the entry lives) sees it at its next refresh; one whose entry
    // only lapsed takes it again.
    kvStore* kv = nullptr;
    ASSERT_EQ(js_KeyValue(&kv, two.Js(), publish::kLeaseBucket), NATS_OK);
    struct Case {
        const char* name;
        bool taken;
    } cases[] = {{"lapsed", false}, {"taken", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        publish::DurableLease held(one, "s.x", "name 1");
        kvPurgeOptions po;
        kvPurgeOptions_Init(&po);
        ASSERT_EQ(kvStore_Purge(kv, key.c_str(), &po), NATS_OK);
        if (c.taken) {
            ASSERT_EQ(kvStore_CreateString(nullptr, kv, key.c_str(), "another"), NATS_OK);
            EXPECT_TRUE(WaitUntil([&] { return held.Lost(); }, 20s));
            ASSERT_EQ(kvStore_Purge(kv, key.c_str(), &po), NATS_OK);
        } else {
            // Written again by its holder: the name is not free.
            EXPECT_TRUE(WaitUntil(
                [&] {
                    kvEntry* e = nullptr;
                    const bool there = kvStore_Get(&e, kv, key.c_str()) == NATS_OK;
                    kvEntry_Destroy(e);
                    return there;
                },
                20s));
            EXPECT_NE(refused(two), "");
            EXPECT_FALSE(held.Lost());
        }
    }
    kvStore_Destroy(kv);
}

}  // namespace
}  // namespace korvat::test
