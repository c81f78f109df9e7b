// korvat acquire's options as parsed, and what its one-board and
// several-board runs (cmd_acquire.cpp, acquire_boards.cpp) share.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "acquire/instrument.h"
#include "acquire/session.h"
#include "files/writer.h"
#include "tool/board_options.h"
#include "tool/lab_options.h"
#include "tool/live_view.h"
#include "tool/measurement_file.h"
#include "tool/publish_option.h"
#include "tool/recording_output.h"
#include "tool/sampling_options.h"
#include "tool/trigger_options.h"

namespace korvat::tool {

struct AcquireArgs {
    BoardOptions conn;
    // -b as given, once per board; conn.board is the one of a single board.
    std::vector<std::string> boards;
    SamplingOptions sampling;
    double seconds = 0;
    std::uint64_t frames = 0;
    // -c LIST (every board) or BOARD:LIST (one), as given (per_board.h).
    std::vector<std::string> channels;
    std::string out;
    std::string format;
    double stall = 0;      // 0: the library's default
    double reconnect = 0;  // 0: a stall ends the recording
    bool quiet = false;
    // Files (recording_output.h).
    std::string compress;          // "": fast
    unsigned compressThreads = 0;  // 0: one per core this process may use
    bool noCsvMeta = false;
    bool continuous = false;
    double split = 0;
    bool force = false;
    PublishArgs publish;
    // listen "": no live view
    ViewServe view{"", 8, {}, {}, "--view", "--view-token", "--view-allow-host"};
    double hostBuffer = 10;  // seconds of data the host holds for a writer behind
    bool hostTime = false;   // a time_host dataset from the clock model
    LabArgs lab;
    TriggerArgs trigger;
    std::shared_ptr<MeasurementFile> file;  // --config, --print-config
};

// Records from the boards of several -b as one instrument (acquire_boards.cpp).
int RunAcquireBoards(const AcquireArgs& a);
// The same with --trigger BOARD:CH:EDGE:LEVEL: every board's window around
// each of the trigger board's events (acquire_boards_trigger.cpp), to files
// of its own.
int RunAcquireBoardsTriggered(const AcquireArgs& a, const std::vector<acquire::BoardAddress>& where,
                              const std::vector<std::vector<unsigned>>& channels,
                              const std::vector<std::vector<files::ChannelLabel>>& labels,
                              files::Format format);
// "run.csv", 2 -> "run.board2.csv": a board's own file.
std::string BoardTarget(const std::string& target, std::size_t board);

// Shared by both runs (cmd_acquire.cpp).
// Where the files go and how (UsageError for combinations no file takes).
OutputOptions FileOptions(const AcquireArgs& a, files::Format format);
// The facts of a recording of channels with labels, before it starts.
files::RecordingInfo InfoFor(const AcquireArgs& a, const std::vector<unsigned>& channels,
                             std::vector<files::ChannelLabel> labels);
// Start time on the session's clock, as every block's receive time.
void SetStart(files::RecordingInfo& info, const acquire::Session& session);
// Blocks of the written channels that the host dropped for want of room.
std::uint64_t HostLost(const acquire::Stats& s, const std::vector<unsigned>& channels);
// A warning where the HDF5 compression cannot keep up with the recording.
void WarnIfTooFast(const OutputOptions& files, const files::RecordingInfo& info);

}  // namespace korvat::tool
