// The address record file: 12 bytes, nothing else.
#include "module/ipdata_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "module/replace_file.h"

namespace korvat::module {

namespace {
// A file that exists but could not be opened for writing stays out of reach:
// the rename would otherwise replace what a direct write was refused.
bool MayWrite(const char* path) {
    std::FILE* f = std::fopen(path, "r+b");
    if (f == nullptr) return errno == ENOENT;
    std::fclose(f);
    return true;
}
}  // namespace

int LoadRecord(const char* path, unsigned char (&record)[kRecordSize]) {
    std::FILE* f = std::fopen(path, "r+b");
    if (f == nullptr) return 0;
    // Only a whole record replaces the one in memory.
    unsigned char read[kRecordSize];
    const std::size_t n = std::fread(read, kRecordSize, 1, f);
    std::fclose(f);
    if (n != 1) return 0;
    std::memcpy(record, read, kRecordSize);
    return 1;
}

int SaveRecord(const char* path, const unsigned char (&record)[kRecordSize]) {
    if (!MayWrite(path)) return 0;
    const std::string tmp = TemporaryBeside(path);
    std::FILE* f = std::fopen(tmp.c_str(), "wb");
    if (f == nullptr) return 0;
    // A short write shows at the flush or the close at the latest.
    const bool written = std::fwrite(record, kRecordSize, 1, f) == 1;
    const bool flushed = std::fflush(f) == 0;
    const bool closed = std::fclose(f) == 0;
    if (!written || !flushed || !closed || !ReplaceFile(tmp.c_str(), path)) {
        std::remove(tmp.c_str());
        return 0;
    }
    return 1;
}

}  // namespace korvat::module
