// Measurement files: korvat acquire --config FILE.toml and --print-config.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "run_tool.h"
#include "support/same_text.h"

namespace korvat::test {
namespace {

void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// The CSV's `#` lines that describe the measurement rather than the moment.
std::string Facts(const std::string& csv) {
    std::istringstream in(csv);
    std::string kept;
    for (std::string line; std::getline(in, line) && line.rfind("# ", 0) == 0;)
        if (line.rfind("# start_time", 0) != 0 && line.rfind("# run_id", 0) != 0 &&
            line.rfind("# board", 0) != 0)
            kept += line + "\n";
    return kept;
}

// Printed, read back and printed again: the same file; and a run from the
// file records the same facts as the run from the command line.
TEST(MeasurementFile, PrintedConfigurationRunsTheSameMeasurement) {
    Scratch dir;
    const std::string direct = dir.Path("direct.csv");
    const std::string viaFile = dir.Path("via-file.csv");
    const std::vector<std::string> options = {"-r",
                                              "0",
                                              "-c",
                                              "3,1-2",
                                              "-n",
                                              "2",
                                              "-q",
                                              "--sim-seed",
                                              "7",
                                              "--stall",
                                              "2.5",
                                              "--name",
                                              "3=pump 'A'",
                                              "--unit",
                                              "1=bar:2.5:0.1",
                                              "--note",
                                              "valve shut, \"pump\" on",
                                              "--note",
                                              "second"};
    std::vector<std::string> args = {"acquire", "--print-config", "-o", viaFile};
    args.insert(args.end(), options.begin(), options.end());
    const ToolRun printed = dir.Run(args);
    ASSERT_EQ(printed.code, 0) << printed.err;
    EXPECT_NE(printed.out.find("channels = '3,1-2'\n"), std::string::npos) << printed.out;
    for (const char* line :
         {"notes = ['valve shut, \"pump\" on', 'second']\n", "\n[channel.1]\nunit = 'bar'\n",
          "scale = 2.5\noffset = 0.10000000000000001\n", "\n[channel.3]\nname = \"pump 'A'\"\n"})
        EXPECT_NE(printed.out.find(line), std::string::npos) << line << " in\n" << printed.out;
    // The rate nobody gave is the default's, so a later default cannot change the run.
    EXPECT_NE(printed.out.find("rate = 1\n"), std::string::npos) << printed.out;
    const std::string file = dir.Path("m.toml");
    WriteFile(file, printed.out);

    const ToolRun again = dir.Run({"acquire", "--config", file, "--print-config"});
    ASSERT_EQ(again.code, 0) << again.err;
    EXPECT_TRUE(SameText(again.out, printed.out));

    // The same output name both times, so that the configurations agree.
    std::vector<std::string> record = {"acquire", "-o", viaFile};
    record.insert(record.end(), options.begin(), options.end());
    ASSERT_EQ(dir.Run(record).code, 0);
    std::filesystem::rename(viaFile, direct);
    const ToolRun fromFile = dir.Run({"acquire", "--config", file, "-q"});
    ASSERT_EQ(fromFile.code, 0) << fromFile.err;
    const std::string facts = Facts(ReadFile(direct));
    EXPECT_NE(facts.find("# configuration: channels = '3,1-2'\n"), std::string::npos) << facts;
    EXPECT_TRUE(SameText(Facts(ReadFile(viaFile)), facts));
}

// What the command line says wins; a list given there replaces the file's;
// a key the command line's choice excludes is left out; secrets are never
// printed.
TEST(MeasurementFile, TheCommandLineWinsAndSecretsStayOut) {
    Scratch dir;
    const std::string file = dir.Path("m.toml");
    WriteFile(file,
              "rate = 2\nchannels = \"1-4\"\nseconds = 5.5\nout = \"x.csv\"\n"
              "view = \"127.0.0.1:0\"\nview-allow-host = [\"a\", \"b\"]\n"
              "view-token = \"hunter22\"\nsubject = \"lab\"\npublish = "
              "\"nats://user:pa55@127.0.0.1:4222\"\n"
              "# r\303\251glage\nnotes = [\"from the file, \302\2612 "
              "\302\260C\"]\n[channel.2]\nname = \"file's\"\nunit = \"bar\"\n");
    const ToolRun r = dir.Run({"acquire", "--config", file, "-R", "0", "--view-allow-host", "c",
                               "-n", "3", "--name", "1=typed", "--print-config"});
    ASSERT_EQ(r.code, 0) << r.err;
    for (const char* line : {"rate = 0\n", "channels = '1-4'\n", "frames = 3\n",
                             "view-allow-host = ['c']\n", "out = 'x.csv'\n",
                             "notes = ['from the file, \302\261"
                             "2 \302\260"
                             "C']\n",
                             "[channel.1]\nname = 'typed'\n",
                             "[channel.2]\nunit = 'bar'\nscale = 1.0\noffset = 0.0\n"})
        EXPECT_NE(r.out.find(line), std::string::npos) << line << " in\n" << r.out;
    for (const char* absent : {"seconds", "hunter22", "pa55", "view-token", "file's"})
        EXPECT_EQ(r.out.find(absent), std::string::npos) << absent << " in\n" << r.out;
}

// A file the command cannot use: one line naming the file, the line and
// the key; exit 2; nothing recorded.
// Characters beyond ASCII wherever TOML has room for them: in literal and
// basic strings (keys too) and comments, printed back as they were.
TEST(MeasurementFile, CharactersBeyondAsciiReadWhereTomlAllowsThem) {
    Scratch dir;
    WriteFile(dir.Path("m.toml"),
              "# f\xC3\xBCr die Pumpe\nchannels = '1-2'\nnotes = ['\xC3\xA9t\xC3\xA9 \\ \"x\"', "
              "\"\xF0\x9F\x94\xA5\"]\n[channel.1]\n'name' = 'p\xC3\xBCmp'\n");
    const ToolRun r = dir.Run({"acquire", "--config", dir.Path("m.toml"), "--print-config"});
    ASSERT_EQ(r.code, 0) << r.err;
    for (const char* part : {"notes = ['\xC3\xA9t\xC3\xA9 \\ \"x\"', '\xF0\x9F\x94\xA5']\n",
                             "[channel.1]\nname = 'p\xC3\xBCmp'\n"})
        EXPECT_NE(r.out.find(part), std::string::npos) << part << "\n" << r.out;
}

TEST(MeasurementFile, BadFilesAreRefusedNamingKeyAndLine) {
    Scratch dir;
    const struct {
        std::string text;
        std::string says;
    } cases[] = {
        {"range = 1\nrat = 2\n", "m.toml line 2: unknown key 'rat': did you mean rate?"},
        {"range = 1\n\nrate = \"fast\"\n",
         "m.toml line 3: 'rate' must be an integer, not a string"},
        {"seconds = true\n", "m.toml line 1: 'seconds' must be a number, not true or false"},
        {"continuous = 1\n", "m.toml line 1: 'continuous' must be true or false, not an integer"},
        {"view-allow-host = [1]\n", "'view-allow-host' must be an array of strings"},
        {"channels = \"1-2\"\nrange = 7\n", "m.toml line 2: --range"},
        {"seconds = -1.0\n", "m.toml line 1: --seconds must be a positive number"},
        {"rate = 1\nrate = 2\n", "m.toml line 2"},
        {"[board]\nip = 1\n", "m.toml line 1: 'board' must be a string, not a table"},
        {"quiet = true\n", "unknown key 'quiet'"},
        {"config = \"other.toml\"\n", "unknown key 'config'"},
        {"[channel.40]\nname = \"x\"\n", "m.toml line 1: [channel.40]: channels are 1 to 32"},
        {"[channel.2]\nname = \"x\"\ncolour = 1\n",
         "m.toml line 3: unknown key 'channel.2.colour'"},
        {"[channel.2]\nunit = 7\n", "m.toml line 2: 'channel.2.unit' must be a string"},
        {"[channel.2]\nscale = 2.0\n", "channel.2 has a scale or offset but no unit"},
        {"channels = \"1-3\"\n[channel.4]\nname = \"x\"\n", "channel 4"},
        {"notes = \"one\"\n", "m.toml line 1: 'notes' must be an array of strings"},
        {"range = 1\nQ\xEF\xBB\xB7r = 1\n",
         "m.toml line 2: a character beyond ASCII outside a string or comment"},
        // Bytes on which the TOML library reached undefined behaviour.
        {std::string("range = 1\nnotes = 1[fr:\0\"\xCD\xBAL\"\n", 30),
         "m.toml line 2: a control character"},
        {"board = \"\"\" oa =: =:0\\\xEF\xBB\xBCn\n",
         "m.toml line 1: a character beyond ASCII after a backslash"},
        {"notes = [\"\xFF\"]\n", "m.toml line 1: a string that is not UTF-8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        WriteFile(dir.Path("m.toml"), c.text);
        const ToolRun r =
            dir.Run({"acquire", "--config", dir.Path("m.toml"), "-q", "-o", dir.Path("r.csv")});
        EXPECT_EQ(r.code, 2) << r.err;
        ASSERT_EQ(r.ErrLines().size(), 1u) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_EQ(dir.Files(), std::vector<std::string>{"m.toml"});
    }
    const ToolRun missing = dir.Run({"acquire", "--config", dir.Path("none.toml"), "-o", "r.csv"});
    EXPECT_EQ(missing.code, 2) << missing.err;
    EXPECT_NE(missing.err.find("cannot read"), std::string::npos) << missing.err;
}

}  // namespace
}  // namespace korvat::test
