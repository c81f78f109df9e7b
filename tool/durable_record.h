// A durable recorder's own record of what it wrote, beside its segments
// (run.csv -> run.csv.durable): a recorder started again resumes from it,
// never from segment files it finds, nor from where the consumer on the
// server stands (which another recorder, or files since removed, may have
// set).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace korvat::tool {

struct DurableRecord {
    std::string durable, stream, subject;
    std::string runId;         // the run its segments are of ("": written before runs had ids)
    std::uint64_t series = 1;  // their names: RunTarget(target, series)
    std::uint64_t roundsPerSegment = 0;
    std::uint64_t firstSegment = 0;  // the first this recorder wrote
    std::uint64_t segment = 0;       // the last complete one
    std::uint64_t lastRound = 0;     // the last round written in it
    std::uint64_t seq = 0;           // stream sequence acknowledged through
    std::int64_t streamCreated = 0;  // when that stream was made (UTC ns; 0: not known)
};

// "run.csv" -> "run.csv.durable".
std::string DurableRecordPath(const std::string& target);

// The record beside target; none if there is none. Failure when it cannot
// be read or is not a record.
std::optional<DurableRecord> ReadDurableRecord(const std::string& target);

// Replaces the record, complete or not at all (Failure).
void WriteDurableRecord(const std::string& target, const DurableRecord& r);

// Numbers of the segment files of target in its folder, rising.
std::vector<std::uint64_t> SegmentsOnDisk(const std::string& target);

// Refuses (Failure) to record over segments this recorder did not write:
// any of the first series when it has no record, those of its series
// outside its record otherwise; and a record of another durable name,
// stream, subject or segment length.
void CheckDurableTarget(const std::string& target, const std::optional<DurableRecord>& r,
                        const DurableRecord& wanted);

// Refuses (Failure) to begin a series whose segment files are already there.
void CheckNewSeries(const std::string& target, std::uint64_t series, const std::string& durable);

}  // namespace korvat::tool
