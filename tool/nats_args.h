// From the tool's NATS arguments to the client's: errors turned into the
// tool's (UsageError for what the user typed, Failure for the rest).
#pragma once

#include <optional>
#include <string>

#include "publish/nats_link.h"
#include "publish/stream_reader.h"
#include "tool/args.h"
#include "tool/interrupt.h"
#include "tool/publish_option.h"
#include "tool/stream_source.h"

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

// The reader's options for --from and its companions, checked: UsageError
// for a malformed URL or subject. waitSeconds: for the stream to appear.
inline publish::ReaderOptions ReaderFrom(const StreamSourceArgs& a, double waitSeconds) {
    publish::ReaderOptions ro;
    ro.link = LinkFrom(a.from, a.nats);
    ro.subject = a.subject;
    ro.stream = a.stream;
    ro.waitSeconds = waitSeconds;
    Guarded([&] {
        publish::CheckSubject(a.subject);
        return 0;
    });
    return ro;
}

// Connects and waits for the stream, up to the options' waitSeconds or
// Ctrl-C; Failure when it does not come. Each run's metadata come with its
// rounds (publish/stream_runs.h).
inline void OpenReader(const publish::ReaderOptions& ro,
                       std::optional<publish::StreamReader>* reader) {
    Guarded([&] {
        reader->emplace(ro, &InterruptFlag());
        return 0;
    });
}

}  // namespace korvat::tool
