#include <CLI/CLI.hpp>

#include "tool/args.h"
#include "tool/commands.h"

namespace korvat::tool {

Command AddRecord(CLI::App& parent) {
    CLI::App* app =
        parent.add_subcommand("record", "Record from a NATS JetStream stream (not in this build)");
    app->allow_extras();
    return {app, []() -> int {
                throw Failure("this korvat was built without NATS: no record command");
            }};
}

}  // namespace korvat::tool
