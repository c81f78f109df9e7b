// korvat plot, run as a user would.
#include <gtest/gtest.h>

#include <filesystem>

#include "run_tool.h"

namespace korvat::test {
namespace {

// File names are arguments, never shell text: whatever they hold, the
// converter gets them as they are and nothing else runs.
TEST(ToolPlot, FileNamesNeverReachAShell) {
    const std::string names[] = {
        "r$(touch INJECTED).csv",
        "r`touch INJECTED`.csv",
        "r\";touch INJECTED;\".csv",
        "r';touch INJECTED;'.csv",
        "-r.csv",
    };
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        Scratch dir;
        ASSERT_EQ(dir.Run({"acquire", "-n", "1", "-c", "1", "-o", "./" + name, "-q"}).status, 0);
        const std::string base = name.substr(0, name.size() - 4);
        // A name that starts with '-' must not become the converter's option.
        const ToolRun r = name[0] == '-' ? dir.Run({"plot", "--", name}) : dir.Run({"plot", name});
        EXPECT_FALSE(std::filesystem::exists(dir.Path("INJECTED")));
        if (r.err.find("rsvg-convert") != std::string::npos) continue;  // not installed
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(std::filesystem::exists(dir.Path(base + ".svg")));
        EXPECT_TRUE(std::filesystem::exists(dir.Path(base + ".png"))) << r.out;
        EXPECT_FALSE(std::filesystem::exists(dir.Path("INJECTED")));
    }
}

}  // namespace
}  // namespace korvat::test
