// Recordings for the simulated board to replay, CSV or HDF5 (told apart by
// their first bytes), read into a sim::Replay through its ReplayBuilder, so
// that the simulator itself reads no files and needs no HDF5.
#pragma once

#include <memory>
#include <string>

#include "sim/replay.h"

namespace korvat::files {

// What a triggered capture is told after its name: its rows are a window
// around an event, with time 0 at the trigger, not a run from its start.
inline constexpr const char* kTriggeredNote =
    " is a triggered capture (a window around an event, its time 0 at the trigger): it cannot be "
    "replayed";

// rangeCode: for a file that does not say its range, -1 for none. group:
// one board's group ("boardN") of an HDF5 instrument file, "" for a single
// board's file (GroupNeeded, files/recording_place.h, for an instrument file
// without one). Throws Error, naming the first bad cell, for a file that
// cannot be played. window: a triggered capture is taken as its window
// (sim::ReplayBuilder::AcceptWindow, for reading back; a replay of one
// could not be played), else refused with kTriggeredNote.
std::shared_ptr<const sim::Replay> LoadReplay(const std::string& path, int rangeCode,
                                              const std::string& group = {}, bool window = false);
// The HDF5 part; without HDF5 support it says so.
std::shared_ptr<const sim::Replay> LoadHdf5Replay(const std::string& path, int rangeCode,
                                                  const std::string& group, bool window);

// Reads a CSV recording as korvat writes it: `#` lines (the range and rate
// are taken from "# range_code: N" and "# sample_rate_hz: F" where present),
// the header "time [s],chN [V],...", then rows of time and volts, empty
// cells where a block was lost. rangeCode: the range for a file that does not
// say, -1 for none. Without a rate line the rate comes from the first two
// times. nullptr, with one line in *error naming the line and cell, if the
// file cannot be played.
std::shared_ptr<const sim::Replay> LoadCsvReplay(const std::string& path, int rangeCode,
                                                 std::string* error, bool window = false);

}  // namespace korvat::files
