// korvat plot, run as a user would.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "run_tool.h"
#include "support/same_text.h"

namespace korvat::test {
namespace {

// File names are arguments, never shell text: whatever they hold, the
// converter gets them as they are and nothing else runs.
TEST(ToolPlot, FileNamesNeverReachAShell) {
    // Four names carry shell syntax: two command substitutions, one that closes a double quote and
    // one that closes a single quote. The fifth looks like an option.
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
        // The "./" keeps the value of -o from starting with '-' for the last name.
        ASSERT_EQ(dir.Run({"acquire", "-n", "1", "-c", "1", "-o", "./" + name, "-q"}).status, 0);
        // Drops the four characters of ".csv": "-r.csv" gives "-r", so "-r.svg" and "-r.png" are
        // looked for.
        const std::string base = name.substr(0, name.size() - 4);
        // A name that starts with '-' must not become the converter's option.
        const ToolRun r = name[0] == '-' ? dir.Run({"plot", "--", name}) : dir.Run({"plot", name});
        EXPECT_FALSE(std::filesystem::exists(dir.Path("INJECTED")));
        // Stderr naming the converter ends the checks for this name, so the first look for
        // INJECTED stands above and counts even where no PNG can be made.
        if (r.err.find("rsvg-convert") != std::string::npos) continue;  // not installed
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(std::filesystem::exists(dir.Path(base + ".svg")));
        EXPECT_TRUE(std::filesystem::exists(dir.Path(base + ".png"))) << r.out;
        EXPECT_FALSE(std::filesystem::exists(dir.Path("INJECTED")));
    }
}

void WriteFile(const std::string& path, const std::string& text) {
    // The unnamed stream closes at the end of the statement, so the text is written out before the
    // tool starts.
    std::ofstream(path, std::ios::binary) << text;
}

// Every malformed row is named by its line (comment lines count), nothing is
// drawn, and the picture's file is not made.
TEST(ToolPlot, MalformedCsvIsReportedByLine) {
    const std::string header = "time [s],ch1 [V],ch2 [V]\n";
    struct Case {
        std::string text;
        std::string says;
    } cases[] = {
        {header + "0,1,2\n0.1,abc,2\n", "line 3: cell 2 'abc'"},
        {header + "0,1,2\n0.1,1.5x,2\n", "line 3: cell 2 '1.5x'"},
        {header + "0,1,2\n0.1,2\n", "line 3: 2 cells"},
        {header + "0,1,2\n0.1,1,2,3\n", "line 3: 4 cells"},
        {header + "0,1,2\n0,1,2\n", "line 3: time '0' does not come after"},
        {header + "0,1,2\n0.2,1,2\n0.1,1,2\n", "line 4: time '0.1'"},
        {header + "zero,1,2\n", "line 2: time 'zero'"},
        {header + "0,1,2\nnan,1,2\n", "line 3: time 'nan'"},
        {header + "0,nan,2\n", "line 2: cell 2 'nan'"},
        {header + "0,1,inf\n", "line 2: cell 3 'inf'"},
        {header + "0,1,1e39\n", "line 2: cell 3 '1e39'"},
        {"# korvat 1.0\n# board x\n" + header + "0,1,2\n\n0.1,,x\n", "line 6: cell 3 'x'"},
        {"time [s],ch1 [V],ch1 [V]\n0,1,1\n", "repeats channel 1"},
        {"time [s],ch1 [V],volts\n0,1,1\n", "line 1: header cell 'volts'"},
        {"time [s],ch1 [bar],ch1 [V]\n0,1,1\n", "'ch1 [bar]' is not a channel's volts"},
        {"time [s],ch1 [V],ch1 [mA],ch2 [V]\n0,1,1,1\n", "'ch2 [V]' is not a channel's volts"},
        {"time [s],ch1 [V],ch1 [mA],ch1 [mA]\n0,1,1,1\n", "repeats channel 1"},
        {"time [s],ch1 x[V]\n0,1\n", "header cell 'ch1 x[V]'"},
        {"time [s],ch1 pump\n0,1\n", "header cell 'ch1 pump'"},
        {"t,ch1\n0,1\n", "not a korvat recording"},
        {header, "holds no samples"},
        {"", "is empty"},
        {header + "0," + std::string(2 << 20, '1') + ",2\n", "line 2: is longer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 80));
        Scratch dir;
        WriteFile(dir.Path("bad.csv"), c.text);
        const ToolRun r = dir.Run({"plot", dir.Path("bad.csv"), "--no-png"});
        EXPECT_NE(r.status, 0);
        const auto lines = r.ErrLines();
        ASSERT_EQ(lines.size(), 1u) << r.err;
        EXPECT_NE(lines[0].find(c.says), std::string::npos) << lines[0];
        EXPECT_EQ(dir.Files(), std::vector<std::string>{"bad.csv"});
    }
}

// Rows from t0 on, 0.1 s apart, of a file of run `run`.
std::string Rows(double t0, int n, const std::string& run) {
    std::string text = "# run_id: " + run + "\ntime [s],ch1 [V]\n";
    for (int k = 0; k < n; ++k) text += std::to_string(t0 + 0.1 * k) + ",1\n";
    return text;
}

// A window of seconds, over one file or a split run's segments by their
// base name; segments that are not one recording are refused.
TEST(ToolPlot, AWindowOfAFileOrOfASplitRun) {
    const std::string a(32, 'a'), b(32, 'b');
    const struct {
        std::vector<std::pair<std::string, std::string>> files;
        std::vector<std::string> args;
        std::string says;  // in the title, or the one line of the error
    } cases[] = {
        {{{"rec.csv", Rows(0, 10, a)}}, {"rec.csv"}, "rec.csv: 1 channels, 0.9 s"},
        {{{"rec.csv", Rows(0, 10, a)}},
         {"rec.csv", "--start", "0.25", "--end", "0.55"},
         ": 1 channels, 0.2 s"},
        {{{"rec.csv", Rows(0, 10, a)}},
         {"rec.csv", "--start", "2"},
         "no samples from 2 to inf s: rec.csv spans 0 to 0.9 s"},
        {{{"rec.csv", Rows(0, 10, a)}},
         {"rec.csv", "--start", "0.5", "--end", "0.5"},
         "--start must come before --end"},
        {{{"run.0001.csv", Rows(0, 5, a)}, {"run.0002.csv", Rows(0.5, 5, a)}},
         {"run.csv"},
         "run.csv (2 segments): 1 channels, 0.9 s"},
        {{{"run.0001.csv", Rows(0, 5, a)}, {"run.0002.csv", Rows(0.5, 5, a)}},
         {"run.csv", "--start", "0.3", "--end", "0.6"},
         "(2 segments): 1 channels, 0.3 s"},
        {{{"run.0001.csv", Rows(0, 5, a)}, {"run.0003.csv", Rows(1, 5, a)}},
         {"run.csv"},
         "segment run.0002.csv is missing: 2 segments found, numbered up to 3"},
        {{{"run.0001.csv", Rows(0, 5, a)}, {"run.0002.csv", Rows(0.5, 5, b)}},
         {"run.csv"},
         "run.0002.csv is of another run than run.0001.csv"},
        {{{"run.0001.csv", Rows(0, 5, a)}, {"run.0002.csv", Rows(0.4, 5, a)}},
         {"run.csv"},
         "run.0002.csv begins at 0.4 s, not after the end of run.0001.csv (0.4 s)"},
        {{{"run.0002.csv", Rows(0, 5, a)}}, {"run.csv"}, "segment run.0001.csv is missing"},
        {{}, {"run.csv"}, "cannot read run.csv: no such file, nor segments run.0001.csv"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.says);
        Scratch dir;
        for (const auto& [name, text] : c.files) WriteFile(dir.Path(name), text);
        std::vector<std::string> plot = {"plot", "--no-png"};
        plot.insert(plot.end(), c.args.begin(), c.args.end());
        const ToolRun r = dir.Run(plot);
        if (r.status == 0) {
            const std::string svg = ReadFile(dir.Path(c.args[0].substr(0, 3) + ".svg"));
            EXPECT_NE(svg.find(c.says), std::string::npos) << svg.substr(0, 400);
        } else {
            ASSERT_EQ(r.ErrLines().size(), 1u) << r.err;
            EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        }
    }
}

TEST(ToolPlot, ThePictureNeverReplacesTheRecording) {
    Scratch dir;
    const std::string rec = dir.Path("rec.csv");
    ASSERT_EQ(dir.Run({"acquire", "-n", "1", "-c", "1", "-o", rec, "-q"}).status, 0);
    const std::string before = ReadFile(rec);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"plot", rec, "-o", rec, "--no-png"},
          {"plot", rec, "-o", dir.Path(".") + "/rec.csv", "--no-png"},
          {"plot", rec, "--png", rec},
          {"plot", rec, "-o", dir.Path("p.svg"), "--png", dir.Path("p.svg")}}) {
        SCOPED_TRACE(args[3]);
        const ToolRun r = dir.Run(args);
        EXPECT_NE(r.status, 0);
        EXPECT_EQ(r.ErrLines().size(), 1u) << r.err;
        EXPECT_TRUE(SameText(ReadFile(rec), before));
        EXPECT_EQ(dir.Files(), std::vector<std::string>{"rec.csv"});
    }
}

// Numbers in the SVG's attributes (coordinates and sizes).
std::vector<std::string> AttributeNumbers(const std::string& svg) {
    std::vector<std::string> out;
    // The leading space makes the whole attribute name count: stroke-width is not read as width,
    // nor dy as y. Group 1 is the text between the quotes.
    static const std::regex kAttr(" (?:x|y|x1|x2|y1|y2|width|height|points)=\"([^\"]*)\"");
    for (auto it = std::sregex_iterator(svg.begin(), svg.end(), kAttr);
         it != std::sregex_iterator(); ++it) {
        std::string v = (*it)[1];
        // A points list has commas inside its pairs: "1,2 3,4" becomes the four numbers 1, 2, 3
        // and 4.
        std::replace(v.begin(), v.end(), ',', ' ');
        std::istringstream in(v);
        for (std::string n; in >> n;) out.push_back(n);
    }
    return out;
}

// Extreme but valid values and times draw finite coordinates.
TEST(ToolPlot, ExtremeValuesStayFiniteCoordinates) {
    const std::string header = "time [s],ch1 [V],ch2 [V]\n";
    // In order: a volt span of 6.8e38 that overflows a float, times 125 s apart at 1e15, a time
    // span of 2e300, a single sample with no time span at all, and rows without one volt to scale
    // by.
    const std::string files[] = {
        header + "0,3.4e38,-3.4e38\n1,-3.4e38,3.4e38\n",
        header + "1e15,1,2\n1.000000000000125e15,1,3\n",
        header + "-1e300,1,2\n1e300,1,3\n",
        header + "0,1,\n",
        header + "0,,\n0.5,,\n",
    };
    for (const std::string& text : files) {
        SCOPED_TRACE(text);
        Scratch dir;
        WriteFile(dir.Path("x.csv"), text);
        const ToolRun r = dir.Run({"plot", dir.Path("x.csv"), "--no-png"});
        if (r.status != 0) {
            // Refusing is fine, in one line; drawing must be finite.
            EXPECT_EQ(r.ErrLines().size(), 1u) << r.err;
            continue;
        }
        const std::string svg = ReadFile(dir.Path("x.svg"));
        for (const std::string& n : AttributeNumbers(svg)) {
            // A size such as "100%" is valid, but strtod would stop at the sign. Tokens read with
            // >> are never empty, so back() has a character.
            if (n.back() == '%') continue;
            char* end = nullptr;
            const double v = std::strtod(n.c_str(), &end);
            // Both halves are needed: strtod accepts "nan" and "inf" as whole numbers, and the end
            // check catches text left after a number.
            EXPECT_TRUE(*end == 0 && std::isfinite(v)) << n;
        }
    }
}

// The volt labels of all strips, top to bottom, keep a line's height apart.
TEST(ToolPlot, VoltLabelsOfNeighbouringStripsDoNotOverlap) {
    Scratch dir;
    ASSERT_EQ(dir.Run({"acquire", "-n", "4", "-c", "1-8", "-o", dir.Path("rec.csv"), "-q"}).status,
              0);
    for (const char* height : {"70", "40", "20"}) {
        SCOPED_TRACE(height);
        ASSERT_EQ(
            dir.Run({"plot", dir.Path("rec.csv"), "--no-png", "--strip-height", height}).status, 0);
        const std::string svg = ReadFile(dir.Path("rec.svg"));
        // Volt labels are told from other text by this dy and anchor, in this attribute order.
        // Changing how the tool writes them means changing this pattern.
        static const std::regex kLabel(
            "<text x=\"[0-9.]+\" y=\"([-0-9.]+)\" dy=\"3.5\" "
            "text-anchor=\"end\">");
        std::vector<double> ys;
        for (auto it = std::sregex_iterator(svg.begin(), svg.end(), kLabel);
             it != std::sregex_iterator(); ++it)
            ys.push_back(std::stod((*it)[1]));
        // At least one label for each of the eight channels; without this, a pattern that matches
        // nothing would pass the loop below.
        ASSERT_GE(ys.size(), 8u);
        std::sort(ys.begin(), ys.end());
        for (std::size_t k = 1; k < ys.size(); ++k)
            EXPECT_GE(ys[k] - ys[k - 1], 11.0) << "labels at " << ys[k - 1] << " and " << ys[k];
    }
}

}  // namespace
}  // namespace korvat::test
