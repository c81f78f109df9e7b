#include "files/columns_read.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>

#include "files/error.h"

namespace korvat::files {

bool IsHdf5(const std::string& path) {
    char magic[8] = {};
    std::ifstream in(path, std::ios::binary);
    if (!in) throw Error("cannot read " + path + ": " + std::generic_category().message(errno));
    in.read(magic, sizeof magic);
    return std::memcmp(magic, "\x89HDF\r\n\x1a\n", 8) == 0;
}

RecordingRounds ReadRounds(const std::string& path, const std::string& group,
                           const RoundSpan& span) {
    if (IsHdf5(path)) return ReadHdf5Rounds(path, group, span);
    return {};
}

}  // namespace korvat::files
