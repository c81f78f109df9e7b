// What the view takes from a request: the target taken apart, and who may
// ask (the Host against DNS rebinding, the token beyond loopback).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "view/access.h"
#include "view/request.h"

namespace korvat::view {
namespace {

TEST(ViewRequest, TargetsAreTakenApartAndDecoded) {
    Target t;
    ASSERT_TRUE(ParseTarget("/api/stream?width=100&window=0.5&channels=1%2C2&&x", &t));
    EXPECT_EQ(t.path, "/api/stream");
    ASSERT_NE(t.Param("channels"), nullptr);
    EXPECT_EQ(*t.Param("channels"), "1,2");
    EXPECT_EQ(*t.Param("window"), "0.5");
    EXPECT_EQ(*t.Param("x"), "");
    EXPECT_EQ(t.Param("y"), nullptr);
    ASSERT_TRUE(ParseTarget("/a%20b?q=a+b", &t));
    EXPECT_EQ(t.path, "/a b");
    EXPECT_EQ(*t.Param("q"), "a b");
    for (const char* bad :
         {"", "api/status", "http://evil.example/", "/x?a=%", "/x?a=%4", "/%zz", "*"})
        EXPECT_FALSE(ParseTarget(bad, &t)) << bad;
}

TEST(ViewRequest, CountsAreWholeNumbersWithinTheirBound) {
    struct Case {
        const char* text;
        unsigned most;
        bool ok;
        unsigned value;
    };
    for (const Case c : {Case{"0", 10, true, 0}, Case{"10", 10, true, 10}, Case{"11", 10, false, 0},
                         Case{"4294967295", ~0u, true, ~0u}, Case{"4294967296", ~0u, false, 0},
                         Case{"00000000001", ~0u, false, 0}, Case{"", 10, false, 0},
                         Case{"+1", 10, false, 0}, Case{"1 ", 10, false, 0}}) {
        unsigned v = 12345;
        EXPECT_EQ(ParseCount(c.text, c.most, &v), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(v, c.value) << c.text;
        }
    }
}

// The stream and the samples API read their numbers alike: the same query
// values are taken or refused with the same words.
TEST(ViewRequest, StreamAndSamplesReadWindowAndChannelsAlike) {
    const std::vector<unsigned> offered = {1, 2, 3};
    struct Case {
        const char* window;
        const char* channels;
        const char* says;  // "": taken
    };
    for (const Case c : {
             Case{"0.5", "3,1,3", ""},
             Case{"10", "", ""},
             Case{"1", "1,", ""},
             Case{"0.05", "1", "window must be 0.1 to 10 seconds"},
             Case{"10.5", "1", "window must be 0.1 to 10 seconds"},
             Case{"1e0", "1", "window is needed, as a number of seconds"},
             Case{"+1", "1", "window is needed, as a number of seconds"},
             Case{".", "1", "window is needed, as a number of seconds"},
             Case{"1.2.3", "1", "window is needed, as a number of seconds"},
             Case{"00000000000000001", "1", "window is needed, as a number of seconds"},
             Case{"1", "4", "channel 4 is not offered"},
             Case{"1", "4294967297", "channel 4294967297 is not offered"},
             Case{"1", "1,,2", "channels must be a list of channel numbers"},
             Case{"1", "-1", "channels must be a list of channel numbers"},
             Case{"1", "1 ", "channels must be a list of channel numbers"},
             Case{"1", "123456789012345678901", "channels must be a list of channel numbers"},
         }) {
        const Params q = {{"width", "100"}, {"window", c.window}, {"channels", c.channels}};
        StreamRequest r;
        const std::string stream = ParseStreamRequest(Target{"/api/stream", q}, offered, &r);
        EXPECT_EQ(stream, c.says) << c.window << " " << c.channels;
        double window = 0;
        std::vector<unsigned> channels;
        std::string samples = ParseWindow(Target{"/api/measure", q}, &window);
        if (samples.empty()) samples = ParseChannelList(c.channels, offered, &channels);
        EXPECT_EQ(samples, stream) << c.window << " " << c.channels;
        if (*c.says == '\0') {
            EXPECT_EQ(channels, r.channels);
            EXPECT_EQ(window, r.window);
        }
    }
    StreamRequest r;
    ParseStreamRequest(
        Target{"/api/stream", {{"width", "100"}, {"window", "1"}, {"channels", "3,1,3"}}}, offered,
        &r);
    EXPECT_EQ(r.channels, (std::vector<unsigned>{3, 1}));
    for (const char* width : {"15", "4001", "4294967396", "1e2", ""})
        EXPECT_EQ(ParseStreamRequest(Target{"/api/stream", {{"width", width}, {"window", "1"}}},
                                     offered, &r),
                  "width must be 16 to 4000")
            << width;
}

TEST(ViewAccess, HostMustNameThisViewWithItsPort) {
    AccessRules local{"127.0.0.1", 8080, {}, {}};
    AccessRules lan{"192.0.2.1", 8080, {"scope.lab"}, "0123456789abcdef"};  // never bound
    AccessRules any{"0.0.0.0", 8080, {"Scope.Lab", "192.0.2.1"}, "0123456789abcdef"};
    struct Case {
        const AccessRules* rules;
        const char* host;
        bool allowed;
    };
    for (const Case c : {
             Case{&local, "127.0.0.1:8080", true},
             Case{&local, "localhost:8080", true},
             Case{&local, "LocalHost:8080", true},
             Case{&local, "[::1]:8080", true},
             Case{&local, "127.0.0.1", false},  // the port is part of it
             Case{&local, "127.0.0.1:8081", false},
             Case{&local, "evil.example:8080", false},
             Case{&local, "localhost.evil.example:8080", false},
             Case{&local, "", false},
             Case{&lan, "192.0.2.1:8080", true},  // the listen address
             Case{&lan, "scope.lab:8080", true},
             Case{&lan, "localhost:8080", true},
             Case{&lan, "evil.example:8080", false},
             Case{&any, "0.0.0.0:8080", false},  // no name of a host
             Case{&any, "scope.lab:8080", true},
             Case{&any, "192.0.2.1:8080", true},
             Case{&any, "127.0.0.1:8080", true},
             Case{&any, "192.0.2.2:8080", false},
         })
        EXPECT_EQ(HostAllowed(*c.rules, c.host), c.allowed)
            << c.rules->address << " given Host " << c.host;
}

TEST(ViewAccess, TokenIsAskedInTheUrlOrItsCookie) {
    const AccessRules r{"0.0.0.0", 8080, {}, "0123456789abcdef"};
    struct Case {
        const char* target;
        const char* cookies;
        bool given;
    };
    for (const Case c : {
             Case{"/?token=0123456789abcdef", "", true},
             Case{"/api/status", "korvat_token=0123456789abcdef", true},
             Case{"/api/status", "a=1; korvat_token=0123456789abcdef; b=2", true},
             Case{"/api/status", "", false},
             Case{"/?token=0123456789abcdeF", "", false},
             Case{"/?token=0123456789abcde", "", false},
             Case{"/?token=0123456789abcdef0", "", false},
             Case{"/api/status", "korvat_token=0123456789abcdeg", false},
             Case{"/api/status", "xkorvat_token=0123456789abcdef", false},
             // A wrong one in the URL is not made good by the cookie.
             Case{"/?token=wrong", "korvat_token=0123456789abcdef", false},
         }) {
        Target t;
        ASSERT_TRUE(ParseTarget(c.target, &t));
        EXPECT_EQ(TokenGiven(r, t, c.cookies), c.given) << c.target << " " << c.cookies;
    }
    Target t;
    ASSERT_TRUE(ParseTarget("/", &t));
    EXPECT_TRUE(TokenGiven(AccessRules{"127.0.0.1", 8080, {}, {}}, t, "")) << "none asked";
}

TEST(ViewAccess, BeyondLoopbackNeedsAToken) {
    struct Case {
        AccessRules rules;
        const char* says;  // "": may serve
    };
    for (const Case& c : {
             Case{{"127.0.0.1", 0, {}, {}}, ""},
             Case{{"127.0.0.5", 0, {}, {}}, ""},
             Case{{"0.0.0.0", 0, {}, {}}, "needs a token"},
             Case{{"192.0.2.1", 0, {}, {}}, "needs a token"},
             Case{{"0.0.0.0", 0, {"scope.lab"}, "0123456789abcdef"}, ""},
             Case{{"0.0.0.0", 0, {}, "short"}, "16 to 256"},
             Case{{"0.0.0.0", 0, {}, "0123456789abcdef;"}, "16 to 256"},
             Case{{"0.0.0.0", 0, {"scope.lab:8080"}, "0123456789abcdef"}, "without a port"},
             Case{{"0.0.0.0", 0, {"a b"}, "0123456789abcdef"}, "a b"},
         }) {
        const std::string why = CheckRules(c.rules);
        if (*c.says == '\0') {
            EXPECT_EQ(why, "") << c.rules.address;
        } else {
            EXPECT_NE(why.find(c.says), std::string::npos) << c.rules.address << ": " << why;
        }
    }
}

}  // namespace
}  // namespace korvat::view
