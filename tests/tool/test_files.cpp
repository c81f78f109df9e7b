// What korvat acquire leaves on disk: files that appear whole or not at all,
// whatever ends the recording, and standard output as a pipe.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "run_tool.h"

namespace korvat::test {
namespace {

namespace fs = std::filesystem;

// Runs the tool as a child process on a scratch folder and judges it by its exit code, its
// messages and the files it leaves. Where a previous recording must survive, a known text goes
// into the target first and is compared after the run. Folder listings are compared whole, so a
// leftover temporary fails the test too. Trouble comes from outside the tool: a file size limit
// set between fork and exec, file and folder permissions, signals, a pipe whose reader leaves, and
// a tiny mounted disk.
void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// The tool run in a child limited to fileBytes per file: a write beyond it
// fails (SIGXFSZ ignored: EFBIG).
ToolRun RunLimited(const Scratch& dir, std::vector<std::string> args, rlim_t fileBytes) {
    const std::string err = dir.Path("stderr.txt");
    args.insert(args.begin(), KORVAT_TOOL);
    // The pointers lead into the strings of args, so args must not change from here until execv,
    // which also needs the closing null pointer.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        // Set in the child, the limit leaves the test process alone and lasts through execv.
        const rlimit limit{fileBytes, fileBytes};
        setrlimit(RLIMIT_FSIZE, &limit);
        // _exit ends the child without running exit handlers or flushing buffers inherited from
        // the test process. 126 marks a failed redirection and 127 below a failed execv, so
        // neither passes for the tool's own exit 1.
        if (!freopen(err.c_str(), "w", stderr) || !freopen("/dev/null", "w", stdout)) _exit(126);
        execv(KORVAT_TOOL, argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ToolRun r;
    r.status = status;
    // A child ended by a signal gives -1, which no exit code can equal, so a crash fails the
    // comparison with 1.
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.err = ReadFile(err);
    // Removed once read, so that a later dir.Files() doesn't list it beside what the tool left.
    fs::remove(err);
    return r;
}

// A write that fails (the file size limit) or a read-only target: one line,
// exit 1, the previous file as it was and no temporary.
TEST(ToolFiles, AFailedWriteLeavesThePreviousFile) {
    for (const char* name : {"rec.csv", "rec.h5"}) {
        SCOPED_TRACE(name);
        Scratch dir;
        const std::string path = dir.Path(name);
        WriteFile(path, "the previous recording\n");
        // 64 << 10 is 65536 bytes. 200 rounds of 500 rows are 100000 rows, so a CSV file would
        // pass the limit even at two bytes a row.
        const ToolRun r = RunLimited(dir, {"acquire", "-n", "200", "-q", "-o", path}, 64 << 10);
        EXPECT_EQ(r.code, 1) << r.err;
        ASSERT_EQ(r.ErrLines().size(), 1u) << r.err;
        EXPECT_NE(r.err.find("korvat: error: cannot "), std::string::npos) << r.err;
        EXPECT_EQ(ReadFile(path), "the previous recording\n");
        EXPECT_EQ(dir.Files(), std::vector<std::string>{name});
    }
}

TEST(ToolFiles, AReadOnlyTargetIsReplacedOnlyWithForce) {
    Scratch dir;
    const std::string path = dir.Path("rec.csv");
    WriteFile(path, "keep me\n");
    // Mode 0444 alone doesn't stop a file from being replaced by a rename, which needs write
    // permission on the folder. The refusal must therefore come from the tool looking at the
    // target's mode.
    ASSERT_EQ(chmod(path.c_str(), 0444), 0);
    ToolRun r = dir.Run({"acquire", "-n", "1", "-q", "-o", path});
    EXPECT_EQ(ExitCode(r.status), 1);
    EXPECT_NE(r.err.find("read-only"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("--force"), std::string::npos) << r.err;
    EXPECT_EQ(ReadFile(path), "keep me\n");
    EXPECT_EQ(dir.Files(), std::vector<std::string>{"rec.csv"});

    r = dir.Run({"acquire", "-n", "1", "-q", "-o", path, "--force"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(ReadFile(path), "keep me\n");
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // st_mode also holds the file type; the mask keeps just the permission bits.
    EXPECT_EQ(st.st_mode & 0777, 0444u);  // still read-only, as its owner made it
    EXPECT_EQ(dir.Files(), std::vector<std::string>{"rec.csv"});
}

TEST(ToolFiles, TargetsThatCannotBeWrittenAreRefusedFirst) {
    Scratch dir;
    fs::create_directory(dir.Path("folder"));
    struct Case {
        std::string out;
        std::string says;
    } cases[] = {
        {dir.Path("folder"), "is a folder"},
        {dir.Path("folder") + "/", "is a folder"},
        {dir.Path("missing/rec.csv"), "does not exist"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.out);
        const ToolRun r = dir.Run({"acquire", "-n", "1", "--format", "csv", "-o", c.out});
        EXPECT_EQ(ExitCode(r.status), 1);
        ASSERT_EQ(r.ErrLines().size(), 1u) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        // Refused before the board: nothing about recording was said.
        EXPECT_EQ(r.err.find("simulated board"), std::string::npos) << r.err;
    }
    if (geteuid() == 0) {
        GTEST_SKIP() << "running as root, which may write into any folder: the unwritable "
                        "folder case needs an ordinary user";
    }
    fs::create_directory(dir.Path("locked"));
    fs::permissions(dir.Path("locked"), fs::perms::owner_read | fs::perms::owner_exec);
    const ToolRun r = dir.Run({"acquire", "-n", "1", "-o", dir.Path("locked/rec.csv")});
    EXPECT_EQ(ExitCode(r.status), 1);
    EXPECT_NE(r.err.find("not writable"), std::string::npos) << r.err;
    fs::permissions(dir.Path("locked"), fs::perms::owner_all);
}

// A target name near the file system's limit still gets a temporary it can
// create beside it.
TEST(ToolFiles, ALongTargetNameStillWorks) {
    Scratch dir;
    // Where names may have 255 bytes, 5 are left, so a temporary named by adding a longer suffix
    // to the whole name could not be created.
    const std::string name = std::string(246, 'r') + ".csv";  // 250 characters
    const ToolRun r = dir.Run({"acquire", "-n", "1", "-c", "1", "-q", "-o", dir.Path(name)});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(dir.Files(), std::vector<std::string>{name});
}

// A segment's number lengthens its name: the longest name the run can reach
// is checked before it starts, not when that segment is renamed into place.
TEST(ToolFiles, ASplitNameIsCheckedForItsLastSegmentFirst) {
    Scratch dir;
    const std::string name = std::string(245, 'r') + ".csv";  // .0002 makes 254 bytes
    const std::string out = dir.Path(name);
    const ToolRun two =
        dir.Run({"acquire", "-n", "2", "-c", "1", "-q", "--split", "0.05", "-o", out});
    ASSERT_EQ(two.code, 0) << two.err;
    EXPECT_EQ(dir.Files().size(), 2u);
    // Without an end, segment numbers reach 20 digits.
    const ToolRun open =
        dir.Run({"acquire", "--continuous", "-c", "1", "--split", "0.05", "-o", out});
    EXPECT_EQ(open.code, 2) << open.err;
    ASSERT_EQ(open.ErrLines().size(), 1u) << open.err;
    EXPECT_NE(open.err.find("the name of segment 18446744073709551615 would be 270 bytes"),
              std::string::npos)
        << open.err;
    EXPECT_EQ(open.err.find("simulated board"), std::string::npos) << open.err;
    // Nor can a longer run's 100000th segment be named.
    const ToolRun many =
        dir.Run({"acquire", "-n", "100000", "-c", "1", "--split", "0.05", "-o", out});
    EXPECT_EQ(many.code, 2) << many.err;
    EXPECT_NE(many.err.find("segment 100000 would be 256 bytes"), std::string::npos) << many.err;
    EXPECT_EQ(dir.Files().size(), 2u);
}

// SIGINT, SIGTERM and SIGHUP during the recording end it like Ctrl-C: the
// file complete, exit 0, no temporary.
TEST(ToolFiles, SignalsDuringTheRecordingKeepTheFileWhole) {
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(sig);
        Scratch dir;
        const std::string path = dir.Path("rec.csv");
        auto run = dir.Start({"acquire", "--continuous", "-c", "1,2", "-o", path});
        // Recording once the temporary has grown past the header.
        const bool growing = [&] {
            for (int k = 0; k < 2000; ++k) {
                for (const std::string& f : dir.Files())
                    if (f.find(".tmp") != std::string::npos && fs::file_size(dir.Path(f)) > 10000)
                        return true;
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            return false;
        }();
        ASSERT_TRUE(growing);
        run->Signal(sig);
        const ToolRun r = run->Wait(20000);
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_NE(r.out.find("interrupted: the file holds what arrived"), std::string::npos);
        EXPECT_EQ(dir.Files(), std::vector<std::string>{"rec.csv"});
        const std::string text = ReadFile(path);
        std::size_t rows = 0;
        // Starts at the newline before the first data row, whose time begins with 0, and counts
        // that newline and those after it: 1000 rows give 1001.
        for (std::size_t at = text.find("\n0"); at != std::string::npos;
             at = text.find('\n', at + 1))
            ++rows;
        EXPECT_GT(rows, 500u);
        EXPECT_EQ(text.back(), '\n');
        // Whole rounds: the data rows (after the header) come in 500s.
        const std::size_t header = text.find("time [s]");
        ASSERT_NE(header, std::string::npos);
        std::size_t lines = 0;
        // Counts newlines with text after them, from the one that ends the header. With 1000 rows
        // there are 1001 newlines, the last has nothing after it, and lines is 1000.
        for (std::size_t at = text.find('\n', header); at + 1 < text.size();
             at = text.find('\n', at + 1))
            ++lines;
        EXPECT_EQ(lines % 500, 0u) << lines;
    }
}

// Standard output into a pipe that closes early: the recording ends
// quietly with exit 0.
TEST(ToolFiles, StandardOutputIntoHeadEndsCleanly) {
    Scratch dir;
    // bash is named because PIPESTATUS is not in plain sh; it yields the tool's exit code where $?
    // would give head's. The backslash before the dollar keeps the outer shell, started by
    // std::system, from expanding it. With --continuous the recording has no end of its own, so it
    // is the closed pipe that ends it.
    const std::string cmd = "bash -c \"'" + std::string(KORVAT_TOOL) +
                            "' acquire --continuous -c 1 -o - 2>'" + dir.Path("err") +
                            "' | head -n 20 >'" + dir.Path("out") + "'; exit \\${PIPESTATUS[0]}\"";
    const int status = std::system(cmd.c_str());
    EXPECT_EQ(ExitCode(status), 0) << ReadFile(dir.Path("err"));
    const std::string out = ReadFile(dir.Path("out"));
    EXPECT_EQ(out.rfind("# korvat_version: ", 0), 0u) << out;
    // head passes 20 lines, so the '#' lines and this column header must fit within them.
    EXPECT_NE(out.find("\ntime [s],ch1 [V]\n"), std::string::npos) << out;
    EXPECT_EQ(ReadFile(dir.Path("err")).find("error"), std::string::npos)
        << ReadFile(dir.Path("err"));

    // Standard output can't take HDF5 or be split into segments. Both are usage errors with exit
    // 2, unlike the exit 1 of a failed write, and nothing may reach the pipe.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"acquire", "-n", "1", "-o", "-", "--format", "hdf5"},
          {"acquire", "-n", "1", "-o", "-", "--split", "1"}}) {
        const ToolRun r = dir.Run(args);
        EXPECT_EQ(ExitCode(r.status), 2) << r.err;
        EXPECT_EQ(r.ErrLines().size(), 1u) << r.err;
        EXPECT_EQ(r.out, "");
    }
}

// The '#' lines say what the recording is; --no-csv-meta leaves them out.
TEST(ToolFiles, CsvCommentLinesCarryTheFacts) {
    Scratch dir;
    ASSERT_EQ(dir.Run({"acquire", "-n", "1", "-R", "0", "-r", "2", "-c", "3,1", "-q", "-o",
                       dir.Path("a.csv")})
                  .status,
              0);
    const std::string text = ReadFile(dir.Path("a.csv"));
    // A leading newline ties the text to the start of a line. The last entry also fixes that the
    // columns keep the order given to -c, 3 before 1, and that the header follows the channels
    // line directly.
    for (const char* line :
         {"# korvat_version: ", "\n# board: 127.0.0.1:", "(built-in simulated board)\n",
          "\n# simulated: 1\n", "\n# rate_code: 0\n", "\n# sample_rate_hz: 1000\n",
          "\n# range_code: 2\n", "\n# range_low_v: -20\n", "\n# range_high_v: 0\n",
          "\n# start_time: 20",
          "\n# start_time_ns: ", "\n# channels: 3,1\ntime [s],ch3 [V],ch1 [V]\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line;
    ASSERT_EQ(
        dir.Run({"acquire", "-n", "1", "-c", "1", "-q", "--no-csv-meta", "-o", dir.Path("b.csv")})
            .status,
        0);
    // rfind with position 0 matches at the very start or not at all, so no line may come before
    // the column header.
    EXPECT_EQ(ReadFile(dir.Path("b.csv")).rfind("time [s],ch1 [V]\n0,", 0), 0u);
}

// Per channel of the summary's table: frames received and lost.
std::map<unsigned, std::pair<std::uint64_t, std::uint64_t>> SummaryRows(const std::string& out) {
    std::map<unsigned, std::pair<std::uint64_t, std::uint64_t>> rows;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        unsigned c = 0;
        unsigned long long frames = 0, lost = 0;
        char rest = 0;
        if (std::sscanf(line.c_str(), "%u %llu %llu %c", &c, &frames, &lost, &rest) == 4)
            rows[c] = {frames, lost};
    }
    return rows;
}

// A writer that falls behind: the spool holds what it can, the rest is lost
// in the file as gaps (whole blocks of empty cells), counted, warned about
// while recording, and the run exits 5 saying how many blocks the file lacks.
TEST(ToolFiles, AWriterThatFallsBehindLosesBlocksAsGapsAndExitsFive) {
    Scratch dir;
    const std::string rec = dir.Path("rec.csv");
    constexpr unsigned kRounds = 40, kColumns = 4;
    // A build of the tool whose writer waits until the session has dropped
    // blocks (held_writer.cpp).
    const ToolRun r = dir.RunBuild(
        KORVAT_TOOL_HELD_WRITER, {"acquire", "-R", "2", "-n", std::to_string(kRounds), "-c", "1-4",
                                  "--host-buffer", "0.01", "--no-csv-meta", "-o", rec});
    EXPECT_EQ(r.code, 5) << r.err;
    EXPECT_NE(r.err.find("korvat: warning: the host cannot keep up"), std::string::npos) << r.err;
    unsigned long long said = 0;
    const auto lines = r.ErrLines();
    ASSERT_FALSE(lines.empty());
    ASSERT_EQ(
        std::sscanf(lines.back().c_str(),
                    "korvat: error: recorded, but the host could not keep up: %llu blocks lost",
                    &said),
        1)
        << r.err;
    EXPECT_GT(said, 0u);
    EXPECT_NE(r.out.find(" dropped by the host (it could not keep up)"), std::string::npos)
        << r.out;

    // Which blocks the file has: each block's 500 cells all there or all empty.
    std::ifstream in(rec);
    std::string line;
    ASSERT_TRUE(std::getline(in, line));
    EXPECT_EQ(line, "time [s],ch1 [V],ch2 [V],ch3 [V],ch4 [V]");
    std::vector<std::vector<int>> have(kRounds, std::vector<int>(kColumns, -1));
    std::size_t row = 0;
    for (; std::getline(in, line); ++row) {
        ASSERT_LT(row, kRounds * 500u);
        std::vector<std::string> cells;
        std::stringstream cs(line);
        for (std::string cell; std::getline(cs, cell, ',');) cells.push_back(cell);
        cells.resize(kColumns + 1);
        for (unsigned k = 0; k < kColumns; ++k) {
            int& h = have[row / 500][k];
            const int now = cells[k + 1].empty() ? 0 : 1;
            if (h == -1) h = now;
            ASSERT_EQ(h, now) << "row " << row << ", column " << k + 1 << ": a part block";
        }
    }
    EXPECT_EQ(row, kRounds * 500u);
    const auto summary = SummaryRows(r.out);
    std::uint64_t missing = 0;
    for (unsigned k = 0; k < kColumns; ++k) {
        std::uint64_t present = 0;
        for (const auto& round : have) present += round[k] == 1;
        ASSERT_EQ(summary.count(k + 1), 1u) << r.out;
        // Every block the host kept is in the file, every other one a gap.
        EXPECT_EQ(present, summary.at(k + 1).first) << "channel " << k + 1;
        EXPECT_EQ(kRounds - present, summary.at(k + 1).second) << "channel " << k + 1;
        missing += kRounds - present;
    }
    // The board's own losses on loopback are not the host's; the host's are
    // among the gaps.
    EXPECT_LE(said, missing);
}

// A full disk: a small tmpfs in a private mount namespace.
TEST(ToolFiles, AFullDiskLeavesThePreviousFile) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a private tmpfs (unshare -m)";
    // Being root is not enough where the system forbids new namespaces, so a harmless command
    // tries it first.
    if (std::system("unshare -m true 2>/dev/null") != 0)
        GTEST_SKIP() << "unshare -m is not available here";
    const struct {
        const char* name;
        const char* says;
    } cases[] = {{"rec.csv", "No space left on device"}, {"rec.h5", "cannot write"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Scratch dir;
        const std::string mnt = dir.Path("mnt");
        const std::string rec = mnt + "/" + c.name;
        fs::create_directory(mnt);
        // The mount is visible just inside the namespace and goes with it, so the script itself
        // copies out what the test needs, to files outside the small disk. The escaped $? is left
        // for the inner shell and holds the tool's exit code. 100 rounds of 500 rows are 50000
        // rows, against 262144 bytes of space, about five bytes a row.
        const std::string script =
            "mount -t tmpfs -o size=256k korvat-test '" + mnt + "' && echo previous > '" + rec +
            "' && '" + KORVAT_TOOL + "' acquire -n 100 -q -o '" + rec + "' 2>'" + dir.Path("err") +
            "'; echo \\$? > '" + dir.Path("code") + "'; cat '" + rec + "' > '" + dir.Path("after") +
            "'; ls -a '" + mnt + "' > '" + dir.Path("ls") + "'";
        const std::string cmd = "unshare -m sh -c \"" + script + "\"";
        // This status is that of the closing ls; the tool's expected failure is read from the code
        // file instead.
        ASSERT_EQ(std::system(cmd.c_str()), 0);
        const std::string err = ReadFile(dir.Path("err"));
        EXPECT_EQ(ReadFile(dir.Path("code")), "1\n") << err;
        EXPECT_NE(err.find(c.says), std::string::npos) << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        EXPECT_EQ(ReadFile(dir.Path("after")), "previous\n");
        // ls -a lists hidden names too, so a temporary starting with a dot would show.
        EXPECT_EQ(ReadFile(dir.Path("ls")), std::string(".\n..\n") + c.name + "\n");
    }
}

}  // namespace
}  // namespace korvat::test
