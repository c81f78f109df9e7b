#include "tool/publish_option.h"

#include <CLI/CLI.hpp>

#include "tool/checks.h"

namespace korvat::tool {

void AddNatsOptions(CLI::App* app, NatsArgs* a) {
    app->add_option("--nats-creds", a->creds,
                    "NATS credentials file (safer than secrets in the URL, which the process "
                    "list shows)")
        ->type_name("FILE");
    app->add_option("--nats-ca", a->ca,
                    "CA certificate file of the server's TLS certificate (TLS then even with "
                    "nats://)")
        ->type_name("FILE");
}

void AddPublishOptions(CLI::App* app, PublishArgs* a) {
    auto* url = app->add_option("--publish", a->url,
                                "Also publish every round to NATS JetStream: nats://HOST:PORT "
                                "(tls:// for TLS)");
    app->add_option("--subject", a->subject, "Subject to publish on, e.g. korvat.lab1")->needs(url);
    // Comes after --subject is added, as get_option throws for an unknown name. The two options
    // now need each other.
    url->needs(app->get_option("--subject"));
    app->add_option("--stream", a->stream,
                    "JetStream stream (default: the subject with '_' for '.'), created when "
                    "missing")
        ->needs(url);
    // Checks run on given values only, so the default of -1 stays although PositiveNumber would
    // refuse it.
    app->add_option("--stream-max-bytes", a->maxBytes, "Byte limit of a stream created here")
        ->check(CLI::PositiveNumber)
        ->needs(url);
    app->add_option("--stream-max-age", a->maxAgeSeconds,
                    "Seconds a stream created here keeps a message")
        ->check(CLI::Range(1.0, 1e9))
        ->needs(url);
    app->add_option("--stream-replicas", a->replicas, "Replicas of a stream created here (cluster)")
        ->check(CLI::Range(1, 5))
        ->needs(url);
    app->add_option("--publish-buffer", a->bufferSeconds,
                    "Seconds of rounds held while the server is slow or gone (default 10)")
        ->check(CLI::Range(0.1, 3600.0))
        ->needs(url);
    AddNatsOptions(app, &a->nats);
}

}  // namespace korvat::tool
