// The 12-byte address record file: the record exactly as it lies in memory,
// nothing else in the file.
#pragma once

#include <cstddef>

namespace korvat::module {

inline constexpr std::size_t kRecordSize = 12;

// Reads the first 12 bytes of the existing file at path (opened for reading
// and updating, so a read-only file fails) into record. 1 on a full record;
// 0 otherwise, and record is then left exactly as it was.
int LoadRecord(const char* path, unsigned char (&record)[kRecordSize]);

// Makes the file at path hold exactly record: 1 on success, 0 on failure.
// The record is written to a temporary beside path and moved over it only
// once complete, so a failed save leaves a file already there as it was and
// leaves no temporary behind. A file there that cannot be written also gives 0.
int SaveRecord(const char* path, const unsigned char (&record)[kRecordSize]);

}  // namespace korvat::module
