// Built with the live view but without the NATS client: no view of a stream.
#include "tool/args.h"
#include "tool/live_view.h"

namespace korvat::tool {

int ViewStream(const StreamSourceArgs&, const ViewOptions&) {
    throw Failure("this korvat was built without NATS: no view of a stream");
}

}  // namespace korvat::tool
