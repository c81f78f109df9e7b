// The address record file: 12 bytes, nothing else.
#include "module/ipdata_file.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "module/replace_file.h"

namespace korvat::module {

int LoadRecord(const char* path, unsigned char (&record)[kRecordSize]) {
    std::FILE* f = std::fopen(path, "r+b");
    if (f == nullptr) return 0;
    unsigned char tmp[kRecordSize];
    const std::size_t n = std::fread(tmp, kRecordSize, 1, f);
    std::fclose(f);
    // Only a whole record replaces the one in memory.
    if (n != 1) return 0;
    std::memcpy(record, tmp, kRecordSize);
    return 1;
}

int SaveRecord(const char* path, const unsigned char (&record)[kRecordSize]) {
    // Written beside the target and moved over it only when complete, so a
    // failed save leaves the old record intact.
    const std::string tmp = std::string(path) + ".tmp";
    std::FILE* f = std::fopen(tmp.c_str(), "w+b");
    if (f == nullptr) return 0;
    const std::size_t n = std::fwrite(record, kRecordSize, 1, f);
    const bool flushed = std::fflush(f) == 0;
    const bool closed = std::fclose(f) == 0;
    if (n != 1 || !flushed || !closed || !ReplaceFile(tmp.c_str(), path)) {
        std::remove(tmp.c_str());
        return 0;
    }
    return 1;
}

}  // namespace korvat::module
