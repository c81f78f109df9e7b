#include "capi/daq_session.h"

#include <string>
#include <utility>

#include "capi/errors.h"

namespace korvat::capi {

DaqSession::DaqSession(acquire::Options options, std::unique_ptr<sim::Simulator> simulator)
    : sim_(std::move(simulator)), session_(std::move(options)), reader_(session_) {
    session_.Connect();
}

DaqSession::~DaqSession() {
    // An exception leaving a destructor would end the program.
    try {
        session_.Stop();
    } catch (...) {
        // Closing regardless: nothing is left to tell.
    }
    session_.Disconnect();
    if (sim_) sim_->Stop();
}

korvat_status DaqSession::ReadRound(float* volts, korvat_round_info* info, int timeoutMs) {
    acquire::RoundInfo got;
    switch (reader_.Read(volts, &got, timeoutMs)) {
        case acquire::ReadStatus::kRound:
            break;
        case acquire::ReadStatus::kNotStarted:
            return Fail(KORVAT_ERROR_STATE, "korvat_read_round before korvat_start");
        case acquire::ReadStatus::kInterrupted:
            return Fail(KORVAT_ERROR_STATE, "the session was closed while reading");
        case acquire::ReadStatus::kStalled:
            return Fail(KORVAT_ERROR_STALLED, "the board stopped sending after " +
                                                  std::to_string(reader_.Arrived()) + " rounds");
        case acquire::ReadStatus::kEnd:
            return Fail(KORVAT_ERROR_END,
                        "no more rounds: the rounds asked for were read, or "
                        "sampling stopped");
        case acquire::ReadStatus::kTimeout:
            return Fail(KORVAT_ERROR_TIMEOUT,
                        "no round within " + std::to_string(timeoutMs) + " ms");
    }
    if (info != nullptr) {
        *info = korvat_round_info{};
        info->index = got.index;
        info->lost_mask = got.lostMask;
        info->epoch = got.epoch;
        info->receive_time_ns = got.receiveTimeNs;
        info->packet_count = got.packetCount;
        info->timer_mark = got.timerMark;
    }
    return KORVAT_OK;
}

}  // namespace korvat::capi
