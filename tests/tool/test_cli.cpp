// The korvat executable, run as a user would.
#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <sstream>
#include <thread>

#include "korvat/korvat_version.h"
#include "protocol/frame.h"
#include "run_tool.h"
#include "sim/simulator.h"
#include "support/peer.h"

namespace korvat::test {
namespace {

// Bad input: one line on stderr, the exit code for its kind (2 for the
// command line, 1 at run time), and no file left behind.
TEST(ToolCli, BadInputFailsInOneLineAndLeavesNothing) {
    Scratch dir;
    Peer silent("127.0.0.1");  // takes a port and never answers
    const std::string quiet = "127.0.0.1:" + std::to_string(silent.Port());
    const std::string taken = std::to_string(silent.Port());
    const std::string out = dir.Path("rec.csv");
    const std::string seconds = "--seconds must be a positive number of seconds, at most 604800";
    struct Case {
        std::vector<std::string> args;
        std::string says;
        int code;  // -1: any failure
    } cases[] = {
        {{"acquire", "--bogus", "-o", out}, "--bogus", 2},
        {{"acquire", "--second", "1", "-o", out},
         "--second for korvat acquire: did you mean --seconds?",
         2},
        {{"acquire", "--comp", "best", "-o", out}, "did you mean --compress?", 2},
        {{"board", "-b", quiet, "di", "--timout", "1"}, "did you mean --timeout?", 2},
        {{"acquire", "--stall", "0", "-o", out}, "--stall: 0 is not from 0.01 to 86400", 2},
        {{"frobnicate"}, "frobnicate", 2},
        {{"-q"}, "a command is needed", 2},
        {{"acquire", "--range", "3", "-o", out}, "--range", 2},
        {{"acquire", "--rate", "4", "-o", out}, "--rate", 2},
        {{"acquire", "--seconds", "1", "--frames", "2", "-o", out}, "excludes", 2},
        {{"acquire", "--seconds", "0", "-o", out}, seconds, 2},
        {{"acquire", "--seconds", "-1", "-o", out}, seconds, 2},
        {{"acquire", "--seconds", "nan", "-o", out}, seconds, 2},
        {{"acquire", "--seconds", "inf", "-o", out}, seconds, 2},
        {{"acquire", "--seconds", "1e300", "-o", out}, seconds, 2},
        {{"acquire", "--seconds", "3s", "-o", out}, seconds, 2},
        {{"acquire", "--frames", "0", "-o", out}, "--frames must be a whole number", 2},
        {{"acquire", "--frames", "2.5", "-o", out}, "--frames must be a whole number", 2},
        {{"acquire", "--timeout", "nan", "-o", out}, "--timeout must be", 2},
        {{"acquire", "--channels", "0-40", "-o", out},
         "channel 0 does not exist: channels are 1-32",
         2},
        {{"acquire", "--channels", "1-40", "-o", out}, "channel 40 is above 32", 2},
        {{"acquire", "--channels", "1,5-2", "-o", out},
         "'5-2' in '1,5-2' runs backwards: write 2-5",
         2},
        {{"acquire", "--channels", "1,,2", "-o", out}, "an empty item in '1,,2'", 2},
        {{"acquire", "--channels", "1-x", "-o", out}, "'1-x' is not a channel or a range", 2},
        {{"acquire", "--compress", "best", "-o", out}, "--compress is for HDF5", 2},
        // A name that says no format is not taken for CSV.
        {{"acquire", "-o", dir.Path("rec")}, "cannot tell the format from the name", 2},
        {{"acquire", "-o", dir.Path("x.txt")}, "end it in .csv, .h5 or .hdf5, or give --format", 2},
        {{"acquire", "--channels", "1-4,3", "-o", out}, "channel 3 is given twice", 2},
        {{"acquire", "--board", "localhost", "-o", out}, "host:port", 2},
        {{"acquire", "--board", "127.0.0:8000", "-o", out}, "dotted-decimal", 2},
        {{"acquire", "--board", "127.0.0.1:0", "-o", out}, "host:port", 2},
        {{"acquire", "-o", dir.Path("no/such/folder/rec.csv")}, "cannot write", 1},
        {{"acquire", "--board", quiet, "--timeout", "0.3", "-o", out},
         "no connect answer from " + quiet +
             " within 0.3 s: check the board's address and port, "
             "that its server address is this machine",
         1},
        {{"acquire", "--local-port", taken, "-o", out}, "already in use", 1},
        {{"sim", "--port", taken, "--seconds", "0.1"}, "already in use", 1},
        {{"sim", "--address", "localhost", "--seconds", "0.1"}, "dotted-decimal", 2},
        {{"sim", "--capture", dir.Path("no/such/folder/c.pcap"), "--seconds", "0.1"},
         "cannot write",
         1},
        {{"sim", "--port", taken, "--capture", dir.Path("c.pcap"), "--seconds", "0.1"},
         "already in use",
         1},
        {{"sim", "--range", "1", "--seconds", "0.1"}, "--range goes with --replay", 2},
        {{"sim", "--jump-at", "3", "--seconds", "0.1"}, "--jump-to", -1},
        {{"sim", "--jump-at", "3", "--jump-to", "4294967296", "--seconds", "0.1"},
         "--jump-to: '4294967296' is not a number it takes",
         2},
        {{"sim", "--stall-for", "1", "--seconds", "0.1"}, "--stall-at", -1},
        {{"sim", "--stall-at", "3", "--stall-for", "0", "--seconds", "0.1"}, "--stall-for", -1},
        {{"sim", "--die-at", "-1", "--seconds", "0.1"}, "--die-at", -1},
        {{"sim", "--rounds", "-1", "--seconds", "0.1"}, "--rounds must be a whole number", 2},
        {{"board", "-b", quiet, "--timeout", "0.3", "di"}, "no connect answer", 1},
        {{"board", "-b", quiet, "do", "256"}, "255", 2},
        {{"info", "-b", quiet, "--timeout", "0.3"}, "no connect answer", 1},
        {{"plot", dir.Path("missing.csv")}, "cannot read", 1},
        {{"plot", dir.Path("missing.csv"), "-c", "2,2"}, "given twice", 2},
    };
    for (const auto& c : cases) {
        std::string line;
        for (const auto& a : c.args) line += a + " ";
        SCOPED_TRACE("korvat " + line);
        const ToolRun r = dir.Run(c.args);
        EXPECT_NE(r.status, 0);
        if (c.code >= 0) {
            EXPECT_EQ(ExitCode(r.status), c.code);
        }
        const auto lines = r.ErrLines();
        ASSERT_EQ(lines.size(), 1u) << r.err;
        EXPECT_EQ(lines[0].rfind("korvat: error: ", 0), 0u) << lines[0];
        EXPECT_NE(lines[0].find(c.says), std::string::npos) << lines[0];
        EXPECT_TRUE(dir.Files().empty()) << dir.Files().front();
    }
}

TEST(ToolCli, HelpAndVersionWithoutACommand) {
    Scratch dir;
    // The three cases are no arguments at all, --help and -h; each must print the same kind of
    // help to standard output and exit with 0.
    for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"--help"}, {"-h"}}) {
        const ToolRun r = dir.Run(args);
        EXPECT_EQ(ExitCode(r.status), 0);
        EXPECT_NE(r.out.find("Usage: korvat"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("acquire"), std::string::npos) << r.out;
        EXPECT_EQ(r.err, "");
    }
    for (const char* flag : {"-V", "--version"}) {
        const ToolRun r = dir.Run({flag});
        EXPECT_EQ(ExitCode(r.status), 0);
        // Compares the whole output, so the tool and this test must be built with the same version
        // header.
        EXPECT_EQ(r.out, std::string("korvat ") + KORVAT_VERSION_STRING + "\n");
    }
}

// A mistyped or missing command is answered with every command the help
// lists, so that the list cannot leave one out.
TEST(ToolCli, AnUnknownCommandIsToldEveryCommand) {
    Scratch dir;
    const ToolRun help = dir.Run({"--help"});
    std::istringstream lines(help.out.substr(help.out.find("Subcommands:")));
    std::vector<std::string> commands;
    std::string line;
    std::getline(lines, line);
    while (std::getline(lines, line) && !line.empty()) {
        std::string name;
        std::istringstream(line) >> name;
        commands.push_back(name);
    }
    ASSERT_GE(commands.size(), 2u) << help.out;
    for (const std::vector<std::string>& args : {std::vector<std::string>{"acquir"}, {"-q"}}) {
        const ToolRun r = dir.Run(args);
        EXPECT_EQ(ExitCode(r.status), 2);
        for (const auto& c : commands)
            EXPECT_NE(r.err.find(" " + c), std::string::npos) << c << " missing from " << r.err;
    }
}

// -q: nothing but errors, on either stream.
TEST(ToolCli, QuietPrintsNothingButErrors) {
    Scratch dir;
    // Without -b the tool records from its built-in simulated board, and -q must also silence the
    // note it otherwise prints about that.
    ToolRun r = dir.Run({"acquire", "-n", "2", "-q", "-o", dir.Path("rec.csv")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    // The folder "no" does not exist, so the recording cannot be written; the error line has to
    // come through in spite of -q.
    r = dir.Run({"acquire", "-n", "2", "-q", "-o", dir.Path("no/rec.csv")});
    EXPECT_EQ(r.ErrLines().size(), 1u) << r.err;
}

// A week at the top rate: the size is said before anything starts.
TEST(ToolCli, AHugeRecordingSaysItsSizeFirst) {
    Scratch dir;
    Peer silent("127.0.0.1");
    const std::string at = "127.0.0.1:" + std::to_string(silent.Port());
    const ToolRun r = dir.Run({"acquire", "-s", "604800", "-R", "3", "-b", at, "--timeout", "0.2",
                               "-o", dir.Path("big.csv")});
    const auto lines = r.ErrLines();
    // The silent peer lets the run get no further than the connect, so the two lines are the size
    // notice and then the connect error. Their order shows that the size is said first.
    ASSERT_EQ(lines.size(), 2u) << r.err;
    EXPECT_NE(lines[0].find("big.csv will take about"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(" GB"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("no connect answer"), std::string::npos) << lines[1];
    // A recording of one second also fails to connect; what counts here is that it gives no size
    // notice.
    const ToolRun small =
        dir.Run({"acquire", "-s", "1", "-b", at, "--timeout", "0.2", "-o", dir.Path("s.csv")});
    EXPECT_EQ(small.err.find("will take"), std::string::npos) << small.err;
}

// Ctrl-C or SIGTERM while the tool waits for a board that never answers:
// the wait ends at once (the time-out allowed is 600 s), one line, the
// shell's code for the signal, and no file.
TEST(ToolCli, SignalsEndTheConnectWait) {
    Scratch dir;
    Peer silent("127.0.0.1");
    const std::string at = "127.0.0.1:" + std::to_string(silent.Port());
    const std::vector<std::string> record = {"acquire",          "-b", at, "--timeout", "600", "-o",
                                             dir.Path("rec.csv")};
    const std::vector<std::string> command = {"board", "-b", at, "--timeout", "600", "connect"};
    struct Case {
        // A reference to one of the two lists above, which outlive the cases.
        const std::vector<std::string>& args;
        int signal;
        // Shells report a signal as 128 plus its number: 2 gives 130, 15 gives 143 and 1 gives
        // 129. The tool must exit with this code by itself, since a death by the signal would show
        // as -1.
        int code;
    } cases[] = {{record, SIGINT, 130},
                 {record, SIGTERM, 143},
                 {record, SIGHUP, 129},
                 {command, SIGINT, 130}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + " signal " + std::to_string(c.signal));
        // Takes away frames left from the case before, so that the Receive below is not satisfied
        // by an old connect frame.
        silent.Drain(50);
        auto run = dir.Start(c.args);
        // The frame shows that the tool has reached the connect step; a signal sent right after
        // the start could arrive before the tool is ready to handle it.
        ASSERT_TRUE(silent.Receive(30000)) << "no connect frame came";
        run->Signal(c.signal);
        const ToolRun r = run->Wait(30000);
        EXPECT_EQ(r.code, c.code) << r.err;
        const auto lines = r.ErrLines();
        ASSERT_EQ(lines.size(), 1u) << r.err;
        EXPECT_EQ(lines[0], "korvat: interrupted while waiting for the connect answer from " + at);
        // The stream files of a background run are still in the folder, but Files leaves them out.
        EXPECT_TRUE(dir.Files().empty()) << dir.Files().front();
    }
}

// Declared here because the next test uses it before its definition.
std::vector<std::vector<std::string>> Csv(const std::string& text);

// Ctrl-C while the tool tries to reconnect to a board that died: the wait
// ends at once (it may try for 600 s) and the file keeps what arrived.
TEST(ToolCli, CtrlCEndsAReconnectAndKeepsTheFile) {
    sim::Config cfg;
    // The board sends ten rounds and then stops for good, far short of the 400 the tool asks for,
    // so the tool is left trying to reconnect.
    cfg.stream.dieAt = 10;
    sim::Simulator board(cfg);
    ASSERT_TRUE(board.Start());
    Scratch dir;
    const std::string at = board.Address() + ":" + std::to_string(board.Port());
    auto run = dir.Start({"acquire", "-b", at, "--rate", "2", "--frames", "400", "--stall", "1",
                          "--reconnect", "600", "-c", "3", "-o", dir.Path("rec.csv")});
    // Err reads the stream file while the tool is still running, so the test can hold the signal
    // back until the reconnect is under way.
    ASSERT_TRUE(
        WaitFor([&] { return run->Err().find("reconnecting") != std::string::npos; }, 30000))
        << run->Err();
    run->Signal(SIGINT);
    const ToolRun r = run->Wait(30000);
    // An interrupted recording that has data counts as a success, unlike an interrupt during the
    // first connect, which gives 130.
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("interrupted: the file holds what arrived"), std::string::npos) << r.out;
    EXPECT_EQ(dir.Files(), std::vector<std::string>{"rec.csv"});
    const auto rows = Csv(ReadFile(dir.Path("rec.csv")));
    // One header row and ten rounds of 500 samples make 5001 rows.
    EXPECT_EQ(rows.size(), 1u + 10 * 500);
}

// The header and rows of a CSV; its '#' lines left out.
std::vector<std::vector<std::string>> Csv(const std::string& text) {
    std::vector<std::vector<std::string>> rows;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line[0] == '#') continue;
        std::vector<std::string> cells;
        std::istringstream l(line);
        for (std::string cell; std::getline(l, cell, ',');) cells.push_back(cell);
        // getline yields no cell after a final comma. "0.1,," gives "0.1" and one empty cell, and
        // this adds the second, so a row with lost samples keeps its full number of columns.
        if (!line.empty() && line.back() == ',') cells.emplace_back();
        rows.push_back(cells);
    }
    return rows;
}

// The README's demo, shortened: the built-in board, a CSV of the signals.
TEST(ToolCli, AcquireRecordsTheBuiltInBoardToCsv) {
    Scratch dir;
    const ToolRun r = dir.Run({"acquire", "--frames", "4", "--rate", "1", "--range", "0", "-c",
                               "1,6,8", "-o", dir.Path("rec.csv")});
    ASSERT_EQ(r.status, 0) << r.err;
    // The count covers all 32 channels of the board, not just the three written: 4 rounds * 32 =
    // 128.
    EXPECT_NE(r.out.find("frames: 128 received, 0 lost"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("wrote " + dir.Path("rec.csv")), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("built-in simulated board"), std::string::npos) << r.err;
    EXPECT_EQ(dir.Files(), std::vector<std::string>{"rec.csv"});

    const auto rows = Csv(ReadFile(dir.Path("rec.csv")));
    ASSERT_EQ(rows.size(), 1u + 4 * 500);
    EXPECT_EQ(rows[0], (std::vector<std::string>{"time [s]", "ch1 [V]", "ch6 [V]", "ch8 [V]"}));
    // The size in volts of one step of a signed 16-bit sample, used as the tolerance because the
    // recorded value has been rounded to such steps.
    const double code = sim::RangeOf(0).scale / 32768;
    // Checks every 37th row to keep the test short. 37 shares no factor with the block length of
    // 500, so the rows checked fall at different places in the blocks.
    for (std::size_t k = 0; k < 2000; k += 37) {
        ASSERT_EQ(rows[k + 1].size(), 4u);
        // Rate code 1 is 10000 samples a second, so row 37 must be at 0.0037 s. Row 0 of the CSV
        // is the header, hence k + 1.
        EXPECT_DOUBLE_EQ(std::stod(rows[k + 1][0]), k / 10000.0);
        const unsigned ch[] = {1, 6, 8};
        for (int c = 0; c < 3; ++c)
            EXPECT_NEAR(std::stod(rows[k + 1][c + 1]), sim::SignalVolts(1, ch[c], 0, 1, k), code)
                << "row " << k << " channel " << ch[c];
    }
}

// Rows [from, to) against the simulated board's signal (seed 1, range 1,
// rate code 2) from sample `first` of a start on.
void ExpectSignal(const std::vector<std::vector<std::string>>& rows,
                  const std::vector<unsigned>& channels, std::size_t from, std::size_t to,
                  std::size_t first = 0) {
    // One step of the 16-bit sample in range 1, the largest difference allowed.
    const double code = sim::RangeOf(1).scale / 32768;
    // Sample numbers count from the start of the stretch: with from = 20000 and first = 0, row
    // 20005 is compared with sample 5. The caller must make sure that rows holds at least to + 1
    // entries, the header included.
    for (std::size_t k = from; k < to; ++k) {
        // Checked before the cells are read. A failed ASSERT leaves this helper, not the test that
        // called it.
        ASSERT_EQ(rows[k + 1].size(), channels.size() + 1) << "row " << k;
        for (std::size_t c = 0; c < channels.size(); ++c)
            ASSERT_NEAR(std::stod(rows[k + 1][c + 1]),
                        sim::SignalVolts(1, channels[c], 1, 2, k - from + first), code)
                << "row " << k << " channel " << channels[c];
    }
}

// A board that stops sending for good: the recording ends with what
// arrived (no rows for the rounds never sent), with or without trying to
// reconnect; the last line says so; exit code 3.
TEST(ToolCli, ABoardThatStopsEndsTheRecordingWithWhatArrived) {
    struct Case {
        std::vector<std::string> extra;
        // Without --reconnect the error is the sole line; with it, two more lines come before.
        std::size_t notices;  // lines before the last
    } cases[] = {{{}, 0}, {{"--reconnect", "0.5"}, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.extra.empty() ? "no reconnect" : "reconnect");
        sim::Config cfg;
        // The board sends 40 of the 400 rounds asked for. The --stall time of 1.5 s then decides
        // when the tool takes the silence for a stop.
        cfg.stream.dieAt = 40;
        sim::Simulator board(cfg);
        ASSERT_TRUE(board.Start());
        Scratch dir;
        const std::string at = board.Address() + ":" + std::to_string(board.Port());
        std::vector<std::string> args = {
            "acquire", "-b",  at,   "--rate", "2",  "--frames",         "400",
            "--stall", "1.5", "-c", "1,32",   "-o", dir.Path("rec.csv")};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        const ToolRun r = dir.Run(args);
        EXPECT_EQ(r.code, 3) << r.err;
        const auto lines = r.ErrLines();
        ASSERT_EQ(lines.size(), c.notices + 1) << r.err;
        // Tests the start of the last line only, as the text in the brackets varies from run to
        // run.
        EXPECT_EQ(
            lines.back().rfind("korvat: error: the board stopped sending after 40 rounds (", 0), 0u)
            << lines.back();
        EXPECT_NE(r.out.find("40 rounds of 500 samples"), std::string::npos) << r.out;
        // 40 rounds * 32 channels = 1280. The 360 rounds that were never sent must not be counted
        // as lost.
        EXPECT_NE(r.out.find("frames: 1280 received, 0 lost"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("went silent 1 time; 0 reconnects"), std::string::npos) << r.out;
        EXPECT_EQ(dir.Files(), std::vector<std::string>{"rec.csv"});
        const auto rows = Csv(ReadFile(dir.Path("rec.csv")));
        // Guards the indexing in ExpectSignal: 20000 samples and the header.
        ASSERT_EQ(rows.size(), 1u + 40 * 500);
        ExpectSignal(rows, {1, 32}, 0, 40 * 500);
    }
}

// A board that falls silent for a while: with --reconnect the tool starts
// it again and records on to the length asked; the rounds missed are empty
// rows, a new epoch begins where the new start's frames are, and each
// sample is the one the board sent.
TEST(ToolCli, ReconnectAfterAStallRecordsOnToTheLengthAsked) {
    sim::Config cfg;
    cfg.stream.stallAt = 40;
    // Twice the --stall time given below, so the tool notices the silence and starts trying to
    // reconnect before the board sends again.
    cfg.stream.stallSeconds = 3;
    sim::Simulator board(cfg);
    ASSERT_TRUE(board.Start());
    Scratch dir;
    const std::string at = board.Address() + ":" + std::to_string(board.Port());
    const ToolRun r =
        dir.Run({"acquire", "-b", at, "--rate", "2", "--frames", "600", "--stall", "1.5",
                 "--reconnect", "30", "-c", "1,32", "-o", dir.Path("rec.csv")});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find("the board stopped sending after 40 rounds ("), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("reconnected"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("600 rounds of 500 samples"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("went silent 1 time; 1 reconnect\n"), std::string::npos) << r.out;
    // The text up to the round number, so that stoul below starts on its first digit and stops at
    // the first character after it.
    const std::string epoch = "1 epoch (new runs of channel 1's packet count):\n  from round ";
    const std::size_t e = r.out.find(epoch);
    ASSERT_NE(e, std::string::npos) << r.out;
    const std::size_t first = std::stoul(r.out.substr(e + epoch.size()));
    // Counts begin at 0, so the 40 rounds before the silence end at 39, and the new start begins
    // again at 0.
    EXPECT_NE(r.out.find(": count 39 -> 0, reconnect, "), std::string::npos) << r.out;
    // Three seconds of silence at 100 rounds a second, and then some.
    EXPECT_GE(first, 40u + 250);
    // The new epoch must begin inside the recording, or there would be no rows after the reconnect
    // to compare.
    ASSERT_LT(first, 600u);

    const auto rows = Csv(ReadFile(dir.Path("rec.csv")));
    ASSERT_EQ(rows.size(), 1u + 600 * 500);
    ExpectSignal(rows, {1, 32}, 0, 40 * 500);
    // The rows of the gap keep their time and have both channels empty. The time is taken from the
    // row itself, so this checks the two empty cells and the number of columns.
    for (std::size_t k = 40 * 500; k < first * 500; ++k)
        ASSERT_EQ(rows[k + 1], (std::vector<std::string>{rows[k + 1][0], "", ""})) << "row " << k;
    // The board begins its signal anew after the restart, so row first * 500 is compared with
    // sample 0 and not with the sample that the elapsed time would give.
    ExpectSignal(rows, {1, 32}, first * 500, 600 * 500);
}

TEST(ToolCli, LostFramesShowInTheSummaryAndAsEmptyCells) {
    Scratch dir;
    const ToolRun r = dir.Run({"acquire", "--frames", "20", "--rate", "2", "--sim-drop", "0.2",
                               "-c", "2", "-o", dir.Path("rec.csv"), "-q"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.find(", 0 lost"), std::string::npos) << r.out;
    std::size_t empty = 0;
    const auto rows = Csv(ReadFile(dir.Path("rec.csv")));
    ASSERT_EQ(rows.size(), 1u + 20 * 500);
    // A row counts as empty if the cell of channel 2 is blank or absent. True adds 1 to the sum.
    for (std::size_t k = 1; k < rows.size(); ++k) empty += rows[k].size() < 2 || rows[k][1].empty();
    EXPECT_GT(empty, 0u);
    // A lost frame takes all 500 samples of its block with it, so a remainder would mean that a
    // block was only partly blanked.
    EXPECT_EQ(empty % 500, 0u);  // whole blocks
}

TEST(ToolCli, BoardCommandsReachTheBoard) {
    // The simulator runs inside the test process, so its state can be read directly after each run
    // of the tool.
    sim::Config cfg;
    cfg.diPeriodMs = 50;
    sim::Simulator board(cfg);
    ASSERT_TRUE(board.Start());
    Scratch dir;
    const std::string at = board.Address() + ":" + std::to_string(board.Port());

    ToolRun r = dir.Run({"board", "-b", at, "connect"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "connected to " + at + "\n");

    // Here -b comes after the command and its value; the other calls give it before.
    r = dir.Run({"board", "do", "0x5a", "-b", at});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(board.GetState().digitalOutput, 0x5A);
    r = dir.Run({"board", "-b", at, "di"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The simulated board reports its outputs as its inputs, so the 0x5A set above comes back: 5 *
    // 16 + 10 = 90.
    EXPECT_NE(r.out.find("digital input 0x005A (90)"), std::string::npos) << r.out;

    r = dir.Run({"board", "-b", at, "set-server", "127.0.0.1:7001"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(board.GetState().serverAddress, "127.0.0.1");
    EXPECT_EQ(board.GetState().serverPort, 7001);

    std::uint16_t port = 0;
    {
        // Finds a free port on the address the board is to move to. The probe must be gone before
        // set-ip, or the board could not bind there.
        Peer probe("127.0.0.33");
        port = probe.Port();
    }
    const std::string to = "127.0.0.33:" + std::to_string(port);
    r = dir.Run({"board", "-b", at, "set-ip", to});
    ASSERT_EQ(r.status, 0) << r.err;
    // Asks the simulator itself, so the move is confirmed by more than the tool's exit status.
    EXPECT_EQ(board.Address() + ":" + std::to_string(board.Port()), to);
    // A fresh run must reach the board at its new address, where the old one is of no more use.
    r = dir.Run({"board", "-b", to, "di"});
    EXPECT_EQ(r.status, 0) << r.err;
}

TEST(ToolCli, PlotDrawsAStripPerChannel) {
    Scratch dir;
    ASSERT_EQ(dir.Run({"acquire", "-n", "4", "-c", "1-3", "-o", dir.Path("rec.csv"), "-q"}).status,
              0);
    // With no -o the drawing is named after the recording, rec.svg beside rec.csv.
    ToolRun r = dir.Run({"plot", dir.Path("rec.csv"), "--no-png"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string svg = ReadFile(dir.Path("rec.svg"));
    EXPECT_EQ(svg.rfind("<svg", 0), 0u);
    std::size_t strips = 0;
    // Each search starts one character past the last hit, so every polyline is counted once and
    // the loop ends at npos.
    for (std::size_t at = svg.find("<polyline"); at != std::string::npos;
         at = svg.find("<polyline", at + 1))
        ++strips;
    EXPECT_EQ(strips, 3u);
    for (const char* label : {">ch1<", ">ch2<", ">ch3<", "time [s]"})
        EXPECT_NE(svg.find(label), std::string::npos) << label;

    r = dir.Run({"plot", dir.Path("rec.csv"), "-c", "2", "-o", dir.Path("two.svg"), "--png",
                 dir.Path("two.png")});
    // The PNG needs an outside converter. A machine without it skips the rest of the test; any
    // other failure is caught by the assertion below.
    if (r.status != 0 && r.err.find("rsvg-convert") != std::string::npos)
        GTEST_SKIP() << "rsvg-convert is not installed";
    ASSERT_EQ(r.status, 0) << r.err;
    // A PNG file begins with the byte 0x89 and the letters PNG. The hex escape ends before the P,
    // which is not a hex digit.
    EXPECT_EQ(ReadFile(dir.Path("two.png")).substr(0, 4), "\x89PNG");
    // Channel 9 was not among the recorded channels 1 to 3, so the error must name it.
    r = dir.Run({"plot", dir.Path("rec.csv"), "-c", "9", "--no-png"});
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("has no channel 9"), std::string::npos) << r.err;
}

TEST(ToolCli, SimRunsForTheTimeGivenAndReportsItsCounters) {
    Scratch dir;
    // Port 0 lets the system choose a free port, so this run cannot collide with another.
    const ToolRun r = dir.Run({"sim", "--port", "0", "--seconds", "0.2"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind("simulated board at 127.0.0.1:", 0), 0u) << r.out;
    // Nothing connects during the run, so no sampling starts and the round counter stays at 0.
    EXPECT_NE(r.out.find("rounds 0"), std::string::npos) << r.out;
}

// The stream faults reach the board: one outlier count, a flat signal, and
// silence for good after two rounds, which the tool reports.
TEST(ToolCli, SimTakesStreamFaults) {
    using namespace korvat::frame;
    std::uint16_t port = 0;
    {
        Peer probe;
        port = probe.Port();
    }
    Scratch dir;
    ToolRun r;
    // Run blocks until the simulator ends, so it needs a thread of its own while this one plays
    // the host. The --seconds limit lets it end without a signal.
    std::thread tool([&] {
        r = dir.Run({"sim", "--port", std::to_string(port), "--pacing", "ack", "--flat",
                     "--jump-at", "1", "--jump-to", "77", "--die-at", "2", "--di-period", "0",
                     "--seconds", "2"});
    });
    Peer host;
    std::uint8_t buf[kRcvBufSize];
    // Builds the command in buf, which also takes the received frames, so a frame must be used up
    // before the next send.
    auto send = [&](std::uint16_t cmd) {
        const std::size_t n = BuildCommand(buf, ADDR_SAMPLING, cmd, nullptr, 0);
        host.SendTo(buf, n, port);
    };
    bool connected = false;
    // The simulator may not be listening yet, so the connect is repeated. If every wait of 100 ms
    // runs out, 100 tries give up after about 10 s.
    for (int tries = 0; tries < 100 && !connected; ++tries) {
        send(CMD_BRD_CONNECT);
        connected = host.ReceiveInto(buf, sizeof buf, 100).has_value();
    }
    std::vector<std::uint32_t> counts;
    std::size_t frames = 0;
    if (connected) {
        send(CMD_START_SAMPLE);
        // Ends once a second passes without a frame, which is how the board's final silence is
        // noticed.
        while (auto n = host.ReceiveInto(buf, sizeof buf, 1000)) {
            // Frames of another size are not sample data and must not be counted or read as such.
            if (*n != kDataFrameSize) continue;
            ++frames;
            const std::uint16_t ch = ReadWord(buf, kPosAddr);
            // Every round has one frame of channel 1, so its packet counts alone give one entry
            // per round.
            if (ch == 1) counts.push_back(ReadSplit32(buf, kPosPkgCntHi));
            for (unsigned s = 0; s < 500; ++s)
                ASSERT_EQ(ReadSample(buf, s), sim::FlatCode(ch)) << ch;
        }
    }
    // The thread writes r, so r may be read only after this.
    tool.join();
    ASSERT_TRUE(connected) << r.err;
    ASSERT_EQ(r.status, 0) << r.err;
    // The first round keeps count 0; the jump at round 1 makes the second 77.
    EXPECT_EQ(counts, (std::vector<std::uint32_t>{0, 77}));
    // Two rounds of 32 channels, with nothing after the board falls silent.
    EXPECT_EQ(frames, 64u);
    EXPECT_NE(r.out.find("dead: silent for good at round 2"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace korvat::test
