// Channel names, units and notes (--name, --unit, --note): in the CSV's
// header and '#' lines, read back by the plot and the replay, and refused
// in one line where out of bounds.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "replay_support.h"

namespace korvat::test {
namespace {

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::vector<std::string> Cells(const std::string& line) {
    std::vector<std::string> cells;
    std::istringstream in(line);
    for (std::string cell; std::getline(in, cell, ',');) cells.push_back(cell);
    if (!line.empty() && line.back() == ',') cells.emplace_back();
    return cells;
}

const std::vector<std::string> kLabels = {
    "--name", "1=pump",  "--name", "3=inlet [a] pressure", "--unit", "3=bar:2.5:0.1",
    "--unit", "2=mA:-4", "--note", "pump on, valve shut",  "--note", "Grüße"};

// Volts columns named, a physical column per unit after them, computed from
// the volts; the facts in '#' lines; the same header without them.
TEST(ToolLab, CsvHeadsColumnsWithNamesAndUnitsAndAddsPhysicalValues) {
    Scratch dir;
    std::vector<std::string> args = {"acquire",    "-n",  "1",  "-c", "1-3",
                                     "--sim-drop", "0.3", "-q", "-o", dir.Path("rec.csv")};
    args.insert(args.end(), kLabels.begin(), kLabels.end());
    ToolRun r = dir.Run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> lines = Lines(ReadFile(dir.Path("rec.csv")));
    const std::string header =
        "time [s],ch1 pump [V],ch2 [V],ch3 inlet [a] pressure [V],ch2 [mA],"
        "ch3 inlet [a] pressure [bar]";
    std::size_t at = 0;
    while (at < lines.size() && lines[at].rfind('#', 0) == 0) ++at;
    ASSERT_LT(at, lines.size());
    EXPECT_EQ(lines[at], header);
    const std::vector<std::string> meta(lines.begin(), lines.begin() + static_cast<long>(at));
    const std::vector<std::string> tail(meta.end() - 6, meta.end());
    EXPECT_EQ(tail, (std::vector<std::string>{
                        "# channel_names: pump,,inlet [a] pressure", "# channel_units: ,mA,bar",
                        "# channel_scales: 1,-4,2.5", "# channel_offsets: 0,0,0.1",
                        "# note: pump on, valve shut", "# note: Grüße"}));
    ASSERT_EQ(lines.size(), at + 1 + 500);
    for (std::size_t k = at + 1; k < lines.size(); ++k) {
        const std::vector<std::string> c = Cells(lines[k]);
        ASSERT_EQ(c.size(), 6u) << lines[k];
        // Empty exactly where the volts are, else volts x scale + offset.
        for (const auto& [volts, physical, scale, offset] :
             {std::tuple{2, 4, -4.0, 0.0}, std::tuple{3, 5, 2.5, 0.1}}) {
            ASSERT_EQ(c[volts].empty(), c[physical].empty()) << lines[k];
            if (c[volts].empty()) continue;
            const double want = std::stod(c[volts]) * scale + offset;
            EXPECT_NEAR(std::stod(c[physical]), want, 1e-6 * std::abs(want) + 1e-6) << lines[k];
        }
    }

    args.insert(args.begin() + 1, "--no-csv-meta");
    args[args.size() - kLabels.size() - 1] = dir.Path("bare.csv");
    r = dir.Run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Lines(ReadFile(dir.Path("bare.csv"))).front(), header);
}

// The plot and the replay read the volts of a labelled CSV, with and
// without its '#' lines, as of one without labels.
TEST(ToolLab, PlotAndReplayReadTheLabelledHeader) {
    Scratch dir;
    ToolRun r;
    for (const char* meta : {"", "--no-csv-meta"}) {
        SCOPED_TRACE(meta);
        const std::string labelled = dir.Path("labelled.csv"), again = dir.Path("again.csv");
        std::vector<std::string> args = {"acquire", "-n",      "12", "-R",     "2",
                                         "-c",      "2,1",     "-q", "--name", "2=flow",
                                         "--unit",  "1=bar:2", "-o", labelled};
        if (*meta) args.push_back(meta);
        r = dir.Run(args);
        ASSERT_EQ(r.status, 0) << r.err;
        r = dir.Run({"plot", labelled, "--no-png"});
        EXPECT_EQ(r.status, 0) << r.err;
        // Each strip says its channel's name and unit (the header alone has no scale).
        const std::string svg = ReadFile(dir.Path("labelled.svg"));
        EXPECT_NE(svg.find("class=\"caption\">flow</text>"), std::string::npos);
        EXPECT_EQ(svg.find("class=\"caption\">(bar = 2 \u00d7 V)</text>") != std::string::npos,
                  *meta == '\0');
        r = RecordFromSim(dir, {"--replay", labelled, "--range", "1"}, 1, again);
        ASSERT_EQ(r.status, 0) << r.err;
        // The replay plays the volts: ch2 and ch1 as recorded (columns 2
        // and 1 of every channel's recording).
        std::vector<std::string> want, got;
        for (const std::string& line : Lines(ReadFile(labelled)))
            if (line[0] != '#' && line[0] != 't') want.push_back(line.substr(0, line.rfind(',')));
        for (const std::string& line : Lines(ReadFile(again))) {
            if (line[0] == '#' || line[0] == 't') continue;
            const std::vector<std::string> c = Cells(line);
            got.push_back(c[0] + "," + c[2] + "," + c[1]);
        }
        EXPECT_EQ(got, want);
    }
}

// The summary's table names each channel and gives its physical values
// (a negative scale turns minimum and maximum round).
TEST(ToolLab, TheSummaryNamesChannelsAndGivesTheirPhysicalValues) {
    Scratch dir;
    const ToolRun r = dir.Run({"acquire", "-n", "2", "-c", "1,2,3", "--name", "1=pump", "--unit",
                               "2=mA:-4:1", "-o", dir.Path("rec.csv")});
    ASSERT_EQ(r.status, 0) << r.err;
    std::map<unsigned, std::string> rows;
    for (const std::string& line : Lines(r.out)) {
        std::istringstream in(line);
        unsigned ch = 0;
        if (line.rfind(' ', 0) == 0 && in >> ch) rows[ch] = line;  // the table's, right-aligned
    }
    ASSERT_EQ(rows.size(), 3u) << r.out;
    EXPECT_NE(r.out.find("mean V  name, physical values\n"), std::string::npos) << r.out;
    EXPECT_EQ(rows[1].substr(rows[1].size() - 6), "  pump") << rows[1];
    EXPECT_EQ(rows[3].substr(rows[3].size() - 3), "  -") << rows[3];
    // value = volts x -4 + 1: the lowest volts give the highest value.
    unsigned ch = 0, frames = 0, lost = 0;
    double minV = 0, maxV = 0, meanV = 0, lo = 0, hi = 0, mean = 0;
    ASSERT_EQ(std::sscanf(rows[2].c_str(), "%u %u %u %lf %lf %lf -: %lf to %lf mA, mean %lf", &ch,
                          &frames, &lost, &minV, &maxV, &meanV, &lo, &hi, &mean),
              9)
        << rows[2];
    EXPECT_NEAR(lo, maxV * -4 + 1, 1e-3);
    EXPECT_NEAR(hi, minV * -4 + 1, 1e-3);
    EXPECT_NEAR(mean, meanV * -4 + 1, 1e-3);
}

// Bad values: one line naming the option, exit 2, nothing written.
TEST(ToolLab, BadNamesUnitsAndNotesAreRefusedInOneLine) {
    Scratch dir;
    const std::string out = dir.Path("rec.csv");
    std::vector<std::string> manyNotes;
    for (int k = 0; k < 33; ++k) manyNotes.insert(manyNotes.end(), {"--note", "n"});
    std::vector<std::string> bigNotes;
    for (int k = 0; k < 3; ++k) bigNotes.insert(bigNotes.end(), {"--note", std::string(900, 'x')});
    const struct {
        std::vector<std::string> args;
        std::string says;
    } cases[] = {
        {{"--name", "3=x"}, "--name: channel 3 is not recorded (--channels 1,2)"},
        {{"--unit", "5=mV:2"}, "--unit: channel 5 is not recorded"},
        {{"--unit", "1=V:10"}, "the unit is V, which the volts columns are already in"},
        {{"--name", "0=x"}, "channel 0 is not 1-32"},
        {{"--name", "33=x"}, "channel 33 is not 1-32"},
        {{"--name", "pump"}, "--name 'pump' is not N=TEXT"},
        {{"--name", "1="}, "--name 1: the name is empty"},
        {{"--name", "1=" + std::string(65, 'a')}, "is longer than 64 bytes"},
        {{"--name",
          "1=a\x01"
          "b"},
         "holds a control character"},
        {{"--name", "1=a\xff"}, "is not UTF-8"},
        {{"--name", "1=a,b"}, "holds ','"},
        {{"--name", "1= a"}, "begins or ends with a space"},
        {{"--name", "1=a", "--name", "1=b"}, "channel 1 is named twice"},
        {{"--unit", "1=bar"}, "is not N=UNIT:SCALE[:OFFSET]"},
        {{"--unit", "1=bar:1:2:3"}, "is not N=UNIT:SCALE[:OFFSET]"},
        {{"--unit", "1=bar:x"}, "the scale 'x' is not a number"},
        {{"--unit", "1=bar:2:"}, "the offset '' is not a number"},
        {{"--unit", "1=bar:0"}, "--unit 1: the scale is zero"},
        {{"--unit", "1=bar:inf"}, "the scale is not a finite number"},
        {{"--unit", "1=bar:1:nan"}, "the offset is not a finite number"},
        {{"--unit", "1=bar:1e999"}, "the scale '1e999' is not a number"},
        {{"--unit", "1=:2"}, "the unit is empty"},
        {{"--unit", "1=" + std::string(17, 'm') + ":2"}, "is longer than 16 bytes"},
        {{"--unit", "1=[m]:2"}, "holds '['"},
        {{"--unit", "1=a:1", "--unit", "1=b:1"}, "channel 1 has two units"},
        {manyNotes, "more than 32 notes"},
        {{"--note", std::string(1001, 'x')}, "note 1 is longer than 1000 bytes"},
        {{"--note", "ok", "--note", "two\nlines"}, "note 2 holds a control character"},
        {bigNotes, "the notes together are longer than 2048 bytes"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"acquire", "-n", "1", "-c", "1,2", "-o", out};
        args.insert(args.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(c.says);
        const ToolRun r = dir.Run(args);
        EXPECT_EQ(r.code, 2);
        const auto lines = r.ErrLines();
        ASSERT_EQ(lines.size(), 1u) << r.err;
        EXPECT_NE(lines[0].find(c.says), std::string::npos) << lines[0];
        EXPECT_TRUE(dir.Files().empty());
    }
}

}  // namespace
}  // namespace korvat::test
