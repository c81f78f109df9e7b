// Where `korvat record` and `korvat view --from` read a published stream:
// the options they share.
#pragma once

#include <string>

#include "tool/publish_option.h"

namespace CLI {
class App;
class Option;
}  // namespace CLI

namespace korvat::tool {

struct StreamSourceArgs {
    std::string from;     // --from
    std::string subject;  // --subject
    std::string stream;   // --stream
    NatsArgs nats;
};

// --from, --subject, --stream, --nats-creds and --nats-ca; --from and
// --subject come together. Returns --from.
CLI::Option* AddStreamSourceOptions(CLI::App* app, StreamSourceArgs* a);

}  // namespace korvat::tool
