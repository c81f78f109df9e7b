// What the commands that capture on a trigger tell their user at the end.
#pragma once

#include <cstdio>

#include "files/writer.h"
#include "tool/trigger_capture.h"

namespace korvat::tool {

// Each event (sample, time into the run and on the clock, file), the
// crossings that came during a capture or holdoff (not for a follower, whose
// windows another board's trigger chose), the files written.
void PrintCaptures(std::FILE* out, const TriggerCapture& capture, const files::RecordingInfo& info,
                   files::Format format, bool follower = false);

// For a run that captured nothing: says why in one line, returns exit 4.
int NoTrigger(const TriggerCapture& capture, double timeoutSeconds);

}  // namespace korvat::tool
