/*
 * Registers the options that name a published stream; parsing writes into the caller's struct,
 * which must therefore outlive it.
 */
#include "tool/stream_source.h"

#include <CLI/CLI.hpp>

namespace korvat::tool {

CLI::Option* AddStreamSourceOptions(CLI::App* app, StreamSourceArgs* a) {
    CLI::Option* from = app->add_option(
        "--from", a->from, "NATS server of the stream: nats://HOST:PORT (tls:// for TLS)");
    CLI::Option* subject =
        app->add_option("--subject", a->subject, "Subject the rounds are published on")
            ->needs(from);
    // needs() binds one way only, so the pair takes a call on each option.
    from->needs(subject);
    app->add_option("--stream", a->stream,
                    "JetStream stream (default: the subject with '_' for '.')")
        ->needs(from);
    AddNatsOptions(app, &a->nats);
    return from;
}

}  // namespace korvat::tool
