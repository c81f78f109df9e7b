#include "raw_publisher.h"

#include <nats/nats.h>

#include <stdexcept>

#include "publish/nats_url.h"

namespace korvat::test {

RawPublisher::RawPublisher(const std::string& url, const std::string& subject)
    : subject_(subject), stream_(publish::DefaultStream(subject)) {
    if (natsConnection_ConnectTo(&conn_, url.c_str()) != NATS_OK ||
        natsConnection_JetStream(&js_, conn_, nullptr) != NATS_OK)
        throw std::runtime_error("raw publisher: cannot connect to " + url);
    jsStreamInfo* si = nullptr;
    if (js_GetStreamInfo(&si, js_, stream_.c_str(), nullptr, nullptr) == NATS_OK) {
        jsStreamInfo_Destroy(si);
        return;
    }
    const std::string meta = publish::MetaSubject(subject);
    const char* subjects[] = {subject.c_str(), meta.c_str()};
    jsStreamConfig cfg;
    jsStreamConfig_Init(&cfg);
    cfg.Name = stream_.c_str();
    cfg.Subjects = subjects;
    cfg.SubjectsLen = 2;
    cfg.Storage = js_FileStorage;
    if (js_AddStream(&si, js_, &cfg, nullptr, nullptr) != NATS_OK)
        throw std::runtime_error("raw publisher: cannot make stream " + stream_);
    jsStreamInfo_Destroy(si);
}

RawPublisher::~RawPublisher() {
    jsCtx_Destroy(js_);
    natsConnection_Destroy(conn_);
}

bool RawPublisher::Publish(const std::vector<unsigned char>& data) {
    jsPubAck* pa = nullptr;
    const natsStatus s = js_Publish(&pa, js_, subject_.c_str(), data.data(),
                                    static_cast<int>(data.size()), nullptr, nullptr);
    jsPubAck_Destroy(pa);
    return s == NATS_OK;
}

std::vector<unsigned char> RawPublisher::Last() const {
    natsMsg* m = nullptr;
    if (js_GetLastMsg(&m, js_, stream_.c_str(), subject_.c_str(), nullptr, nullptr) != NATS_OK)
        return {};
    const auto* d = reinterpret_cast<const unsigned char*>(natsMsg_GetData(m));
    std::vector<unsigned char> out(d, d + natsMsg_GetDataLength(m));
    natsMsg_Destroy(m);
    return out;
}

}  // namespace korvat::test
