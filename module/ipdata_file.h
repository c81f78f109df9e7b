// The 12-byte address record file.
#pragma once

#include <cstddef>

namespace korvat::module {

inline constexpr std::size_t kRecordSize = 12;

// Reads one whole record from an existing file at path into record.
// 1 on a full record; 0 otherwise, and record is left untouched.
int LoadRecord(const char* path, unsigned char (&record)[kRecordSize]);
// Writes the record as the whole file at path: 1 on success, 0 on failure,
// in which case a file already there is left as it was.
int SaveRecord(const char* path, const unsigned char (&record)[kRecordSize]);

}  // namespace korvat::module
