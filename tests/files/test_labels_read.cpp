// Names, units, scales, offsets and notes read back from recordings: what
// the writers wrote, and what a file may not carry refused by its line or
// attribute.
#include <gtest/gtest.h>
#include <hdf5.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "files/error.h"
#include "files/labels_read.h"
#include "files/writer.h"
#include "writer_rounds.h"

namespace korvat::test {
namespace {

using acquire::ChannelLabel;

class Folder {
  public:
    Folder()
        : dir_(std::filesystem::temp_directory_path() /
               ("korvat-labels-" + std::to_string(getpid()))) {
        std::filesystem::create_directories(dir_);
    }
    ~Folder() { std::filesystem::remove_all(dir_); }
    std::string Write(const std::string& name, const std::string& text) const {
        const std::string path = (dir_ / name).string();
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    std::string Path(const std::string& name) const { return (dir_ / name).string(); }

  private:
    std::filesystem::path dir_;
};

files::RecordingInfo Labelled() {
    files::RecordingInfo info;
    info.channels = {4, 2, 9};
    info.sampleRate = 1000;
    info.labels = {{"", "", 1, 0}, {"Druck ü", "bar", 2.5, 0.1}, {"pump", "mA", -4, 0}};
    info.notes = {"pump on, valve shut", "second"};
    info.runId = "d9156c148233dc3b4591470db98f7823";
    info.startTimeNs = 1799016101745179961;
    return info;
}

// Both writers' files give back what they were given; a file without labels
// gives none.
TEST(LabelsRead, WhatTheWritersWroteComesBack) {
    Folder dir;
    WriterRounds rounds(3);
    for (const bool hdf5 : {false, true}) {
        for (const bool labelled : {true, false}) {
            SCOPED_TRACE(std::string(hdf5 ? "HDF5" : "CSV") + (labelled ? " labelled" : ""));
            files::RecordingInfo info = Labelled();
            if (!labelled) info.labels.clear(), info.notes.clear();
            const std::string path = dir.Path(hdf5 ? "rec.h5" : "rec.csv");
            auto w = hdf5 ? files::OpenHdf5(path, path, info, files::Compression::kNone, 1)
                          : files::OpenCsv(path, nullptr, path, info, true);
            w->Write(rounds.Make(0));
            w->Close({});
            const files::RecordingLabels back = files::ReadLabels(path);
            EXPECT_EQ(back.channels, info.channels);
            EXPECT_EQ(back.labels, info.labels);
            EXPECT_EQ(back.notes, info.notes);
            EXPECT_EQ(back.runId, info.runId);
            EXPECT_EQ(back.startTimeNs, info.startTimeNs);
        }
    }
    // Without its '#' lines a CSV still names its channels (its header does).
    const std::string path = dir.Path("bare.csv");
    const files::RecordingInfo info = Labelled();  // the writer keeps a reference
    auto w = files::OpenCsv(path, nullptr, path, info, false);
    w->Write(rounds.Make(0));
    w->Close({});
    const files::RecordingLabels back = files::ReadLabels(path);
    ASSERT_EQ(back.labels.size(), 3u);
    EXPECT_EQ(back.labels[1].name, "Druck ü");
    EXPECT_EQ(back.labels[2].name, "pump");
    EXPECT_FALSE(back.labels[1].Scaled());
}

TEST(LabelsRead, CsvLabelsOutOfBoundsAreRefusedByLine) {
    Folder dir;
    const std::string good =
        "# channels: 1,2\n# channel_names: a,\n# channel_units: ,bar\n# channel_scales: 1,2\n"
        "# channel_offsets: 0,0\ntime [s],ch1 a [V],ch2 [V],ch2 [bar]\n0,1,1,2\n";
    auto with = [&](const std::string& from, const std::string& to) {
        std::string t = good;
        return t.replace(t.find(from), from.size(), to);
    };
    const struct {
        std::string text, says;
    } cases[] = {
        {with("units: ,bar", "units: ,bar,x"), "line 3: channel_units has 3 items for 2"},
        {with("scales: 1,2", "scales: 1,0"), "line 2: ch2 scale is zero"},
        {with("scales: 1,2", "scales: 1,x"), "line 4: scale of ch2 is not a number"},
        {with("offsets: 0,0", "offsets: 0,inf"), "line 5: offset of ch2 is not a number"},
        {with("units: ,bar", "units: ,b\x01r"),
         "line 3: the unit of ch2 differs from the header's"},
        {"# channel_names: ,\n# channel_units: ,m\x01\n# channel_scales: 1,2\n"
         "# channel_offsets: 0,0\ntime [s],ch1 [V],ch2 [V]\n0,1,1\n",
         "ch2 unit holds a control character"},
        {with("names: a,", "names: b,"), "line 2: the name of ch1 differs from the header's"},
        {with("# channel_offsets: 0,0\n", ""), "has channel lines without channel_offsets"},
        {with("ch1 a [V]", "ch1 a\x7f [V]"), "line 2: the name of ch1 differs"},
        {"time [s],ch1 a\x7f [V]\n0,1\n", "line 1: ch1 name holds a control character"},
        {"# note: " + std::string(1001, 'x') + "\ntime [s],ch1 [V]\n0,1\n",
         "line 1: note 1 is longer than 1000 bytes"},
        {"# run_id: ab\x1b[2Jcd\ntime [s],ch1 [V]\n0,1\n",
         "line 1: run_id holds a character other than printable ASCII"},
        {"# start_time_ns: soon\ntime [s],ch1 [V]\n0,1\n",
         "line 1: start_time_ns is not a whole number"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.says);
        const std::string path = dir.Write("bad.csv", c.text);
        try {
            files::ReadLabels(path);
            ADD_FAILURE() << "read";
        } catch (const files::Error& e) {
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
        }
    }
}

// An HDF5 file whose attribute holds a name the tool would refuse.
TEST(LabelsRead, Hdf5LabelsOutOfBoundsAreRefused) {
    Folder dir;
    const std::string path = dir.Path("bad.h5");
    WriterRounds rounds(3);
    const files::RecordingInfo info = Labelled();
    auto w = files::OpenHdf5(path, path, info, files::Compression::kNone, 1);
    w->Write(rounds.Make(0));
    w->Close({});
    const hid_t f = H5Fopen(path.c_str(), H5F_ACC_RDWR, H5P_DEFAULT);
    ASSERT_GE(f, 0);
    const hid_t a = H5Aopen(f, "channel_names", H5P_DEFAULT);
    const hid_t t = H5Aget_type(a);
    const char* names[] = {"", "bad\nname", "pump"};
    ASSERT_GE(H5Awrite(a, t, names), 0);
    H5Tclose(t);
    H5Aclose(a);
    H5Fclose(f);
    try {
        files::ReadLabels(path);
        ADD_FAILURE() << "read";
    } catch (const files::Error& e) {
        EXPECT_NE(std::string(e.what()).find("ch2 name holds a control character"),
                  std::string::npos)
            << e.what();
    }
}

}  // namespace
}  // namespace korvat::test
