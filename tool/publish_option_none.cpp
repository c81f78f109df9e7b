#include "tool/args.h"
#include "tool/publish_option.h"

namespace korvat::tool {

std::unique_ptr<PublishHook> OpenPublish(const PublishArgs& a, const files::RecordingInfo&, bool,
                                         unsigned) {
    if (a.url.empty()) return nullptr;
    throw Failure("this korvat was built without NATS: --publish is not available");
}

}  // namespace korvat::tool
