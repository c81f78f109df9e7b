// From the tool's NATS arguments to the client's: errors turned into the
// tool's (UsageError for what the user typed, Failure for the rest).
#pragma once

#include <string>

#include "publish/nats_link.h"
#include "tool/args.h"
#include "tool/publish_option.h"

namespace korvat::tool {

inline publish::LinkOptions LinkFrom(const std::string& url, const NatsArgs& n) {
    publish::LinkOptions o;
    try {
        o.address = publish::ParseNatsAddress(url);
    } catch (const publish::BadInput& e) {
        throw UsageError(e.what());
    }
    o.credsFile = n.creds;
    o.caFile = n.ca;
    return o;
}

template <typename F>
auto Guarded(F&& f) {
    try {
        return f();
    } catch (const publish::BadInput& e) {
        throw UsageError(e.what());
    } catch (const publish::Error& e) {
        throw Failure(e.what());
    }
}

}  // namespace korvat::tool
