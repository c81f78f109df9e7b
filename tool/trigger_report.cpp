#include "tool/trigger_report.h"

#include <chrono>
#include <string>

#include "tool/exit_codes.h"
#include "tool/report.h"

namespace korvat::tool {

// The events, the crossings the detector let pass, and the files.
void PrintCaptures(std::FILE* out, const TriggerCapture& capture, const files::RecordingInfo& info,
                   files::Format format, bool follower) {
    for (std::size_t k = 0; k < capture.Events().size(); ++k) {
        const TriggerCapture::Event& e = capture.Events()[k];
        const std::string when = IsoUtc(std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(
                std::chrono::nanoseconds(e.timeNs))));
        std::fprintf(out, "event %zu: sample %llu, %.6f s into the run (%s): %s\n", k + 1,
                     static_cast<unsigned long long>(e.sample),
                     static_cast<double>(e.sample) / info.sampleRate, when.c_str(),
                     e.file.empty() ? "cut short by the end, no file" : e.file.c_str());
    }
    const auto suppressed = static_cast<unsigned long long>(capture.Suppressed());
    if (!follower)
        std::fprintf(out, "%llu %s during a capture or holdoff fired nothing\n", suppressed,
                     suppressed == 1 ? "crossing" : "crossings");
    if (capture.Files() > 0)
        std::fprintf(out, "wrote %zu %s: %s\n", capture.Files(),
                     capture.Files() == 1 ? "file" : "files", files::FormatName(format));
}

int NoTrigger(const TriggerCapture& capture, double timeoutSeconds) {
    if (capture.TimedOut())
        std::fprintf(stderr, "korvat: error: no trigger within %g s of arming: no file written\n",
                     timeoutSeconds);
    else
        std::fprintf(stderr, "korvat: error: no trigger %s: no file written\n",
                     capture.CutShort() ? "capture was completed" : "came");
    return kExitNoTrigger;
}

}  // namespace korvat::tool
