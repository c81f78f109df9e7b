// korvat sim --replay of CSV recordings: recording the replay gives the same
// volts, bit for bit, lost blocks where they were.
#include <gtest/gtest.h>

#include <sstream>

#include "replay_support.h"

namespace korvat::test {
namespace {

// The rows of a CSV recording, without its `#` lines.
std::vector<std::string> Rows(const std::string& path) {
    std::vector<std::string> rows;
    std::istringstream in(ReadFile(path));
    for (std::string line; std::getline(in, line);)
        if (!line.empty() && line[0] != '#') rows.push_back(line);
    return rows;
}

TEST(ToolReplay, ACsvRecordingReplayedIsRecordedBitForBit) {
    for (unsigned range = 0; range < 3; ++range) {
        SCOPED_TRACE(testing::Message() << "range " << range);
        Scratch dir;
        const std::string first = dir.Path("first.csv"), again = dir.Path("again.csv");
        ToolRun r = RecordFromSim(dir, StallingBoard(), range, first);
        ASSERT_EQ(r.status, 0) << r.err;
        const auto rows = Rows(first);
        ASSERT_EQ(rows.size(), 1u + 12 * 500);
        std::size_t lost = 0;
        for (const auto& row : rows) lost += row.find(",,") != std::string::npos;
        ASSERT_GT(lost, 0u) << "the first recording lost nothing";
        EXPECT_EQ(lost % 500, 0u);

        r = RecordFromSim(dir, {"--replay", first, "--range", std::to_string(range)}, range, again);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(Rows(again), rows);
    }
}

}  // namespace
}  // namespace korvat::test
