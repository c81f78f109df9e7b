#include "tool/replay_read.h"

#include <cstring>
#include <fstream>
#include <system_error>

#include "tool/args.h"

namespace korvat::tool {

std::shared_ptr<const sim::Replay> LoadReplay(const std::string& path, int rangeCode) {
    char magic[8] = {};
    {
        std::ifstream in(path, std::ios::binary);
        if (!in)
            throw Failure("cannot read " + path + ": " + std::generic_category().message(errno));
        in.read(magic, sizeof magic);
    }
    if (std::memcmp(magic, "\x89HDF\r\n\x1a\n", 8) == 0) return LoadHdf5Replay(path, rangeCode);
    std::string why;
    auto replay = sim::LoadCsvReplay(path, rangeCode, &why);
    if (!replay) throw Failure(why);
    return replay;
}

}  // namespace korvat::tool
