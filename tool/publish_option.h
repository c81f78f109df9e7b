// `korvat acquire --publish`: the rounds of a recording also go to a NATS
// JetStream stream (publish/). Built with or without the NATS client
// (publish_option_nats.cpp, publish_option_none.cpp).
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "acquire/assembler.h"
#include "files/writer.h"

namespace CLI {
class App;
}
namespace korvat::acquire {
class Session;
}

namespace korvat::tool {

// Where the secrets for a NATS server come from, beside the URL's.
struct NatsArgs {
    std::string creds;  // --nats-creds
    std::string ca;     // --nats-ca
};
void AddNatsOptions(CLI::App* app, NatsArgs* a);

struct PublishArgs {
    std::string url;
    std::string subject;
    std::string stream;
    std::int64_t maxBytes = -1;
    double maxAgeSeconds = 0;
    int replicas = 1;
    double bufferSeconds = 10;
    NatsArgs nats;
};
void AddPublishOptions(CLI::App* app, PublishArgs* a);

class PublishHook {
  public:
    virtual ~PublishHook() = default;
    // A round as written to the file; the first also sends the metadata.
    virtual void Add(const acquire::Rows& rows, const acquire::Session& session) = 0;
    // The run ended after `rounds` rounds: waits a bounded time for the
    // stream to take what is held.
    virtual void Finish(std::uint64_t rounds) = 0;
    // Lines for the summary; a loss is also said on stderr.
    virtual void Summary(std::FILE* out, bool quiet) = 0;
};

// Null without --publish. Connects and readies the stream before anything
// is recorded: UsageError for a bad URL or subject, Failure when the server
// cannot be reached or refuses. info is read again at the first round.
std::unique_ptr<PublishHook> OpenPublish(const PublishArgs& a, const files::RecordingInfo& info,
                                         bool simulated, unsigned rateCode);

}  // namespace korvat::tool
