// Built without Boost.Beast or nlohmann-json: no live view.
#include <CLI/CLI.hpp>

#include "tool/args.h"
#include "tool/commands.h"
#include "tool/live_view.h"

namespace korvat::tool {

namespace {
constexpr const char* kWhy =
    "this korvat was built without the live view (it needs Boost.Beast and nlohmann-json)";
}

struct LiveView::Impl {};

LiveView::LiveView(const ViewServe&, const ViewSource&) {
    throw Failure(kWhy);
}
void LiveView::CheckListen(const ViewServe&) {
    throw Failure(kWhy);
}
LiveView::~LiveView() = default;
void LiveView::Offer(const acquire::Block*, std::size_t) {}
void LiveView::Ended() {}
std::string LiveView::Url() const {
    return {};
}
std::string LiveView::Listening() const {
    return {};
}
LiveView::Counts LiveView::GetCounts() const {
    return {};
}

Command AddView(CLI::App& parent) {
    CLI::App* app = parent.add_subcommand("view", "Show the signals live in a web browser");
    // Takes any options and arguments, so a full view command line reaches the reason below
    // instead of a parse error.
    app->allow_extras();
    // Throws only when run, so the other commands still start.
    return {app, []() -> int { throw Failure(kWhy); }};
}

}  // namespace korvat::tool
