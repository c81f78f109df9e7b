// The exit codes against the table users read (docs/tool.md): the tool's own
// codes are the table's, and every command's option errors exit with the
// code of the table's row for their kind.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>

#include "run_tool.h"
#include "support/peer.h"
#include "tool/exit_codes.h"

namespace korvat::test {
namespace {

// The table under "## Exit codes": the code of each row by its meaning.
std::map<std::string, int> ExitTable() {
    std::ifstream guide(KORVAT_TOOL_GUIDE);
    std::map<std::string, int> rows;
    const std::regex row(R"(^\| ([0-9]+) \| (.*) \|$)");
    bool in = false;
    for (std::string line; std::getline(guide, line);) {
        if (line.rfind("## ", 0) == 0) in = line == "## Exit codes";
        std::smatch m;
        if (in && std::regex_match(line, m, row)) rows[m[2]] = std::stoi(m[1]);
    }
    return rows;
}

// The code of the row whose meaning begins with these words.
int CodeFor(const std::map<std::string, int>& table, const std::string& meaning) {
    for (const auto& [text, code] : table)
        if (text.rfind(meaning, 0) == 0) return code;
    ADD_FAILURE() << "docs/tool.md has no exit code for '" << meaning << "'";
    return -2;
}

const char* const kUsage = "a command-line error";
const char* const kRunTime = "a failure at run time";

TEST(ToolExitCodes, TheToolsCodesAreTheTables) {
    const auto table = ExitTable();
    struct {
        int code;
        const char* meaning;
    } const cases[] = {
        {tool::kExitDone, "done"},
        {tool::kExitFailure, kRunTime},
        {tool::kExitUsage, kUsage},
        {tool::kExitStalled, "the board stopped sending"},
        {tool::kExitNoTrigger, "no trigger"},
        {tool::kExitHostOverrun, "the host could not keep up"},
    };
    for (const auto& c : cases) EXPECT_EQ(CodeFor(table, c.meaning), c.code) << c.meaning;
}

// Each command's options, given what it cannot use: one line, and the code
// of the table's row. Only loopback addresses, or text that is none.
TEST(ToolExitCodes, EachCommandsOptionErrorsExitWithTheTablesCode) {
    const auto table = ExitTable();
    Scratch dir;
    Peer silent("127.0.0.1");  // takes a port and never answers
    const std::string quiet = "127.0.0.1:" + std::to_string(silent.Port());
    const std::string out = dir.Path("rec.csv");
    struct Case {
        std::vector<std::string> args;
        const char* kind;
    } const cases[] = {
        {{"acquire", "--second", "1", "-o", out}, kUsage},
        {{"acquire", "--view", "127.0.0.1", "-o", out}, kUsage},
        {{"acquire", "--view", "127.0.0.1:8080x", "-o", out}, kUsage},
        {{"acquire", "--split", "0", "-o", out}, kUsage},
        {{"acquire", "--host-buffer", "0", "-o", out}, kUsage},
        {{"acquire", "--host-buffer", "601", "-o", out}, kUsage},
        {{"acquire", "--format", "txt", "-o", out}, kUsage},
        {{"acquire", "--publish", "nats://127.0.0.1:4222", "-o", out}, kUsage},
        {{"acquire", "--board", quiet, "--timeout", "0.2", "-o", out}, kRunTime},
        {{"view", "--listen", "127.0.0.1:18931x", "-s", "0.1"}, kUsage},
        {{"view", "--listen", "127.0.0.300:8080", "-s", "0.1"}, kUsage},
        {{"view", "--listen", "127.0.0.1:-1", "-s", "0.1"}, kUsage},
        {{"view", "--listen", ":8080", "-s", "0.1"}, kUsage},
        {{"view", "--max-clients", "0", "-s", "0.1"}, kUsage},
        {{"view", "-c", "5-2", "-s", "0.1"}, kUsage},
        {{"view", "-s", "0"}, kUsage},
        {{"sim", "--address", "127.0.0.300", "--seconds", "0.1"}, kUsage},
        {{"sim", "--address", "localhost", "--seconds", "0.1"}, kUsage},
        {{"sim", "--pacing", "fast", "--seconds", "0.1"}, kUsage},
        {{"sim", "--jump-at", "3", "--seconds", "0.1"}, kUsage},
        {{"sim", "--stall-at", "3", "--stall-for", "0", "--seconds", "0.1"}, kUsage},
        {{"sim", "--replay", dir.Path("missing.csv"), "--seconds", "0.1"}, kRunTime},
        {{"board", "-b", "127.0.0.1", "di"}, kUsage},
        {{"board", "-b", quiet, "set-ip", "127.0.0.1:x"}, kUsage},
        {{"board", "-b", quiet, "do", "256"}, kUsage},
        {{"board", "-b", quiet, "frobnicate"}, kUsage},
        {{"board", "-b", quiet, "--timeout", "0.2", "di"}, kRunTime},
        {{"info", "-b", "127.0.0.1:0"}, kUsage},
        {{"info", "-b", quiet, "--rate", "9"}, kUsage},
        {{"info", "-b", quiet, "--timeout", "0.2"}, kRunTime},
        {{"plot", dir.Path("missing.csv"), "--width", "3"}, kUsage},
        {{"plot"}, kUsage},
        {{"plot", dir.Path("missing.csv")}, kRunTime},
        {{"record", "-o", out, "--subject", "a.b"}, kUsage},
        {{"record", "--from", "http://127.0.0.1:4222", "--subject", "a.b", "-o", out}, kUsage},
        {{"record", "--from", "nats://127.0.0.1:4222", "--subject", "a.b", "-o", out, "--split",
          "-1"},
         kUsage},
    };
    for (const auto& c : cases) {
        std::string line;
        for (const auto& a : c.args) line += a + " ";
        SCOPED_TRACE("korvat " + line);
        if (!KORVAT_TOOL_RECORDS && c.args.front() == "record") continue;
        const ToolRun r = dir.Run(c.args);
        EXPECT_EQ(ExitCode(r.status), CodeFor(table, c.kind)) << r.err;
        EXPECT_EQ(r.ErrLines().size(), 1u) << r.err;
        EXPECT_TRUE(dir.Files().empty()) << dir.Files().front();
    }
}

}  // namespace
}  // namespace korvat::test
