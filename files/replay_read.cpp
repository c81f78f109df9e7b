#include "files/replay_read.h"

#include <cstring>
#include <fstream>
#include <system_error>

#include "files/error.h"
#include "files/recording_place.h"

namespace korvat::files {

std::shared_ptr<const sim::Replay> LoadReplay(const std::string& path, int rangeCode,
                                              const std::string& group, bool window) {
    char magic[8] = {};
    {
        std::ifstream in(path, std::ios::binary);
        if (!in) throw Error("cannot read " + path + ": " + std::generic_category().message(errno));
        in.read(magic, sizeof magic);
    }
    if (std::memcmp(magic, "\x89HDF\r\n\x1a\n", 8) == 0)
        return LoadHdf5Replay(path, rangeCode, group, window);
    RefuseCsvGroup(path, group);
    std::string why;
    auto replay = LoadCsvReplay(path, rangeCode, &why, window);
    if (!replay) throw Error(why);
    return replay;
}

}  // namespace korvat::files
