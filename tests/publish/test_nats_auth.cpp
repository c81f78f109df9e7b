// Who may publish and record: a credentials file against a server in
// operator mode with keys made here, and secrets in URLs, which no output
// may show.
#include <gtest/gtest.h>

#include <fstream>

#include "nats_keys.h"
#include "nats_server.h"
#include "support/same_text.h"
#include "tool/run_tool.h"

namespace korvat::test {
namespace {

using Args = std::vector<std::string>;

// The temporary stream is closed at the end of the statement, so the text is in the file before a
// server or tool started next reads it. An existing file is replaced.
void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream(path) << text;
}

// One operator, one account with JetStream, its user; the server knows the
// accounts from the memory resolver.
class NatsCreds : public ::testing::Test {
  protected:
    NatsCreds()
        : op_(NKey::Kind::kOperator), account_(NKey::Kind::kAccount), user_(NKey::Kind::kUser) {
        // The keys exist by now from the initialiser list. Both files must be written before the
        // server starts, because it reads its configuration at launch.
        userJwt_ = UserJwt(account_, user_);
        creds_ = dir_.Path("lab.creds");
        WriteFile(creds_, Creds(userJwt_, user_.Seed()));
        const std::string conf = dir_.Path("operator.conf");
        // JetStream needs a system account, which must not have it itself.
        const NKey system(NKey::Kind::kAccount);
        // The operator signs both account JWTs. The user's JWT is not listed here: the server
        // checks it against the account that signed it, which it finds in the preload.
        WriteFile(conf, "operator: " + OperatorJwt(op_) + "\nsystem_account: " + system.Public() +
                            "\nresolver: MEMORY\nresolver_preload: {\n  " + account_.Public() +
                            ": " + AccountJwt(op_, account_, true) + "\n  " + system.Public() +
                            ": " + AccountJwt(op_, system, false) + "\n}\n");
        server_ = std::make_unique<NatsServer>(dir_.Dir() / "srv", Args{"-c", conf});
    }

    // What no output of the tool may hold: the seed, the JWT, or a part of
    // either long enough to matter.
    void ExpectNoSecret(const ToolRun& r, const std::string& jwt, const std::string& seed) const {
        const std::string all = r.out + r.err;
        // Skips the prefix "SU", which is no secret, and looks for the next 16 characters.
        EXPECT_EQ(all.find(seed.substr(2, 16)), std::string::npos) << all;
        // The signature follows the last '.', so this looks for its first 16 characters.
        EXPECT_EQ(all.find(jwt.substr(jwt.rfind('.') + 1, 16)), std::string::npos) << all;
        // The start of a JWT is its encoded header, so this catches a token printed from the
        // front, even if it is cut short.
        EXPECT_EQ(all.find(jwt.substr(0, 16)), std::string::npos) << all;
        // The marker lines of a .creds file contain this word, so a dump of the file is caught as
        // well.
        EXPECT_EQ(all.find("BEGIN"), std::string::npos) << all;
    }

    Scratch dir_;
    NKey op_, account_, user_;
    std::string userJwt_, creds_;
    // Declared last and so destroyed first: the server is stopped while dir_, which holds its
    // store and log, still exists.
    std::unique_ptr<NatsServer> server_;
};

TEST_F(NatsCreds, PublishAndRecordWithACredentialsFile) {
    Scratch work;
    const ToolRun pub =
        work.Run({"acquire", "-n", "20", "-c", "1-3", "-o", work.Path("direct.csv"), "--publish",
                  server_->Url(), "--nats-creds", creds_, "--subject", "korvat.creds"});
    ASSERT_EQ(pub.code, 0) << pub.err;
    const ToolRun rec = work.Run({"record", "--from", server_->Url(), "--nats-creds", creds_,
                                  "--subject", "korvat.creds", "-o", work.Path("remote.csv"),
                                  "--from-start", "--timeout", "20"});
    ASSERT_EQ(rec.code, 0) << rec.err;
    EXPECT_TRUE(SameText(ReadFile(work.Path("remote.csv")), ReadFile(work.Path("direct.csv"))));
    for (const ToolRun* r : {&pub, &rec}) {
        ExpectNoSecret(*r, userJwt_, user_.Seed());
        EXPECT_NE(r->out.find(server_->Url()), std::string::npos) << r->out;
    }
    // Without credentials the server lets nobody in.
    const ToolRun anonymous =
        work.Run({"record", "--from", server_->Url(), "--subject", "korvat.creds", "-o",
                  work.Path("x.csv"), "--timeout", "5"});
    EXPECT_EQ(anonymous.code, 1);
    EXPECT_NE(anonymous.err.find("Authorization Violation"), std::string::npos) << anonymous.err;
}

TEST_F(NatsCreds, CredentialsTheServerDoesNotTakeAreRefusedInOneLine) {
    // This account is not in the server's preload, so a JWT it signs is valid in form but its
    // issuer is unknown there.
    const NKey otherAccount(NKey::Kind::kAccount), otherUser(NKey::Kind::kUser);
    const std::string strangerJwt = UserJwt(otherAccount, otherUser);
    // Claims the lab account issued it, but a stranger signed it.
    const std::string genuine = UserJwt(account_, otherUser);
    // A JWT is header.claims.signature, and the signature covers the first two parts with the dot
    // between them. Cutting at the last '.' gives exactly the text to sign again.
    const std::string signedPart = genuine.substr(0, genuine.rfind('.'));
    const std::string forged = signedPart + "." + otherAccount.Sign(signedPart);
    std::string damaged = user_.Seed();
    // Always changes the character, 'A' to 'B' and anything else to 'A', and stays within the
    // base32 alphabet. Length and letters remain valid, so only the checksum inside the seed can
    // reveal the damage.
    damaged[20] = damaged[20] == 'A' ? 'B' : 'A';
    // Correct keys and signature, but the expiry lies an hour (3600 s) in the past.
    const std::string expired = UserJwt(account_, user_, std::time(nullptr) - 3600);
    struct Case {
        const char* what;
        std::string jwt, seed;  // no jwt: the file's text is seed
        int code;
        const char* says;
    } cases[] = {
        {"a user of an account the server does not know", strangerJwt, otherUser.Seed(), 1,
         "Authorization Violation"},
        {"the lab user's JWT with another user's seed", userJwt_, otherUser.Seed(), 1,
         "Authorization Violation"},
        {"a JWT not signed by the account it names", forged, otherUser.Seed(), 1,
         "Authorization Violation"},
        {"an expired JWT", expired, user_.Seed(), 1, "Authorization Violation"},
        {"a damaged seed", userJwt_, damaged, 1, "cannot connect"},
        {"a file without a JWT", "", "not-a-creds-file " + user_.Seed(), 1, "cannot connect"},
    };
    for (const Case& c : cases) {
        const std::string file = dir_.Path("case.creds");
        // The same file is rewritten for each case. An empty jwt means that the seed text is
        // written as it is, without the .creds layout.
        WriteFile(file, c.jwt.empty() ? c.seed : Creds(c.jwt, c.seed));
        for (const char* command : {"acquire", "record"}) {
            SCOPED_TRACE(std::string(c.what) + ", " + command);
            Scratch work;
            const Args args =
                std::string(command) == "acquire"
                    ? Args{"acquire",      "-n",           "5",
                           "-o",           "out.csv",      "--publish",
                           server_->Url(), "--nats-creds", file,
                           "--subject",    "korvat.no"}
                    : Args{"record",    "--from", server_->Url(), "--nats-creds", file, "--subject",
                           "korvat.no", "-o",     "out.csv",      "--timeout",    "5"};
            const ToolRun r = work.Run(args);
            EXPECT_EQ(r.code, c.code) << r.err;
            ASSERT_EQ(r.ErrLines().size(), 1u) << r.err;
            EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
            EXPECT_EQ(r.err.find(".c:"), std::string::npos)
                << "the client's source place: " << r.err;
            EXPECT_TRUE(work.Files().empty());
            // In the last case find("SU") skips the 17 characters before the seed; in the others
            // it returns 0. The fixture's JWT replaces an empty one because searching for an empty
            // string always succeeds, which would fail the check.
            ExpectNoSecret(r, c.jwt.empty() ? userJwt_ : c.jwt, c.seed.substr(c.seed.find("SU")));
        }
    }
    Scratch work;
    const ToolRun missing =
        work.Run({"record", "--from", server_->Url(), "--nats-creds", dir_.Path("none.creds"),
                  "--subject", "korvat.no", "-o", "out.csv"});
    // Code 2, not 1: a file that cannot be read counts as wrong input, not as a refusal by the
    // server.
    EXPECT_EQ(missing.code, 2);
    EXPECT_NE(missing.err.find("cannot read --nats-creds file"), std::string::npos) << missing.err;
    EXPECT_TRUE(work.Files().empty());
}

TEST(NatsUrlSecrets, NoOutputShowsThem) {
    Scratch dir;
    const std::string conf = dir.Path("users.conf");
    WriteFile(conf,
              "authorization { users = [\n  {user: alice, password: \"pw-s3cret\"}\n"
              "  {user: bob, password: \"s3c,r@et\"}\n] }\n");
    NatsServer srv(dir.Dir() / "srv", {"-c", conf});
    const std::string at = "@127.0.0.1:" + std::to_string(srv.Port());
    // Each password contains "s3c", so one search covers every case. %2C is ',' and %40 is '@', so
    // the escaped URL carries bob's real password. Unescaped, the ',' separates two URLs in a
    // list, and the pieces are malformed.
    struct Case {
        const char* what;
        std::string url;
        bool stray;  // the URL also given where no argument belongs
        int code;
        const char* says;
    } cases[] = {
        {"user and password", "nats://alice:pw-s3cret" + at, false, 0, nullptr},
        {"',' and '@' escaped", "nats://bob:s3c%2Cr%40et" + at, false, 0, nullptr},
        {"a wrong password", "nats://alice:s3cret" + at, false, 1, "Authorization Violation"},
        {"',' not escaped", "nats://bob:s3c,r@et" + at, false, 2, "malformed NATS URL"},
        {"an argument too many", "nats://alice:pw-s3cret" + at, true, 2, "not expected"},
    };
    for (const Case& c : cases) {
        // The order matters: record waits for 5 rounds from the start of the stream, and the
        // acquire run before it has published them.
        for (const char* command : {"acquire", "record"}) {
            SCOPED_TRACE(std::string(c.what) + ", " + command);
            Scratch work;
            // In the stray case the option gets a URL without a password and the one with the
            // secret is appended as a surplus argument, which the error must not quote.
            const std::string url = c.stray ? srv.Url() : c.url;
            Args args =
                std::string(command) == "acquire"
                    ? Args{"acquire", "-n",        "5", "-c",        "1",         "-o",
                           "out.csv", "--publish", url, "--subject", "korvat.url"}
                    : Args{"record",  "--from",       url,        "--subject", "korvat.url", "-o",
                           "out.csv", "--from-start", "--frames", "5",         "--timeout",  "10"};
            if (c.stray) args.push_back(c.url);
            const ToolRun r = work.Run(args);
            EXPECT_EQ(r.code, c.code) << r.err;
            std::string all = r.out + r.err;
            // Files are searched too, since a successful run leaves a recording that could name
            // its source.
            for (const std::string& f : work.Files()) all += ReadFile(work.Path(f));
            EXPECT_EQ(all.find("s3c"), std::string::npos) << all;
            if (c.code == 0) {
                EXPECT_NE(r.out.find(srv.Url()), std::string::npos) << r.out;
                // A successful run leaves its recording behind and owes no error line, so the
                // checks below do not apply.
                continue;
            }
            ASSERT_EQ(r.ErrLines().size(), 1u) << r.err;
            EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
            EXPECT_TRUE(work.Files().empty());
        }
    }
}

}  // namespace
}  // namespace korvat::test
