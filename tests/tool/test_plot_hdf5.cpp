// korvat plot reads HDF5 recordings, those of the first layout too, and
// draws lost blocks as gaps.
#include <gtest/gtest.h>
#include <hdf5.h>

#include <charconv>
#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include "run_tool.h"

namespace korvat::test {
namespace {

// A recording of channels 3 and 7, 1500 rows at 1 kS/s, whose channel 7 lost
// its second block: as a first-layout HDF5 file and as a CSV without comment
// lines, the two forms korvat wrote first.
struct OldRecording {
    // Three blocks of 500 rows; rows 500 to 999 are the lost one.
    static constexpr std::size_t kRows = 1500;
    // Row after row, channel 3 then channel 7: row k has its volts at 2k and 2k + 1. Both writers
    // rely on this order.
    std::vector<float> volts;
    std::vector<double> time;
    OldRecording() {
        for (std::size_t k = 0; k < kRows; ++k) {
            time.push_back(static_cast<double>(k) / 1000.0);
            volts.push_back(static_cast<float>(std::sin(k * 0.01) * 4));
            volts.push_back(k >= 500 && k < 1000 ? NAN : static_cast<float>(k % 100) * 0.01f);
        }
    }
    void WriteCsv(const std::string& path) const {
        std::ofstream out(path, std::ios::binary);
        out << "time [s],ch3 [V],ch7 [V]\n";
        char num[64];
        for (std::size_t k = 0; k < kRows; ++k) {
            // to_chars writes the shortest text that reads back as the same double, so the CSV
            // loses nothing against the HDF5 file. It adds no terminating zero, hence the string
            // built from two pointers.
            out << std::string(num, std::to_chars(num, num + sizeof num, time[k]).ptr);
            for (int c = 0; c < 2; ++c) {
                out << ',';
                const float v = volts[2 * k + c];
                // A lost value is an empty cell: row 500 ends in a comma. As v is a float, the
                // shortest text for a float is written.
                if (!std::isnan(v)) out << std::string(num, std::to_chars(num, num + 64, v).ptr);
            }
            out << '\n';
        }
    }
    void WriteHdf5(const std::string& path) const {
        const hid_t f = H5Fcreate(path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
        const hsize_t dims[2] = {kRows, 2};
        hid_t s = H5Screate_simple(2, dims, nullptr);
        // The file's type is fixed as little-endian, while the write below names the type in
        // memory; HDF5 converts between them.
        hid_t d = H5Dcreate2(f, "volts", H5T_IEEE_F32LE, s, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
        H5Dwrite(d, H5T_NATIVE_FLOAT, H5S_ALL, H5S_ALL, H5P_DEFAULT, volts.data());
        H5Dclose(d);
        H5Sclose(s);
        // With rank 1 only dims[0] is read, so time gets 1500 values. s and d are used again,
        // which is why the earlier handles are closed first.
        s = H5Screate_simple(1, dims, nullptr);
        d = H5Dcreate2(f, "time", H5T_IEEE_F64LE, s, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
        H5Dwrite(d, H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, time.data());
        H5Dclose(d);
        H5Sclose(s);
        // Channel numbers in the order of the columns of volts.
        const int channels[2] = {3, 7};
        const hsize_t n = 2;
        s = H5Screate_simple(1, &n, nullptr);
        const hid_t a = H5Acreate2(f, "channels", H5T_STD_I32LE, s, H5P_DEFAULT, H5P_DEFAULT);
        H5Awrite(a, H5T_NATIVE_INT, channels);
        H5Aclose(a);
        H5Sclose(s);
        s = H5Screate(H5S_SCALAR);
        const double rate = 1000;
        const hid_t r =
            H5Acreate2(f, "sample_rate_hz", H5T_IEEE_F64LE, s, H5P_DEFAULT, H5P_DEFAULT);
        H5Awrite(r, H5T_NATIVE_DOUBLE, &rate);
        H5Aclose(r);
        H5Sclose(s);
        H5Fclose(f);
    }
};

std::size_t Count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST(ToolPlotHdf5, OldHdf5AndCsvDrawTheSamePictureWithTheGap) {
    Scratch dir;
    const OldRecording rec;
    rec.WriteCsv(dir.Path("old.csv"));
    rec.WriteHdf5(dir.Path("old.h5"));
    for (const char* name : {"old.csv", "old.h5"}) {
        // The full name stays in the output's name, so the pictures are old.csv.svg and old.h5.svg
        // and the second run does not overwrite the first.
        const std::string svg = std::string(name) + ".svg";
        const ToolRun r = dir.Run({"plot", dir.Path(name), "-o", dir.Path(svg), "--no-png",
                                   "--title", "old", "--width", "600"});
        ASSERT_EQ(r.status, 0) << r.err;
    }
    const std::string csv = ReadFile(dir.Path("old.csv.svg"));
    // Byte for byte, which is why both runs get the same title and width.
    EXPECT_EQ(csv, ReadFile(dir.Path("old.h5.svg")));
    // Channel 3 whole: one line; channel 7: a line before the gap and one
    // after, and one band over the gap, about a third of the width.
    EXPECT_EQ(Count(csv, "<polyline"), 3u);
    // Must hold before the search below, which takes for granted that a band is found.
    ASSERT_EQ(Count(csv, "class=\"lost\""), 1u);
    const auto band = csv.find("class=\"lost\"");
    const auto w = csv.find("width=\"", band);
    // Skips the seven characters of width=" and reads the digits; stoi stops at a decimal point or
    // the closing quote.
    const int width = std::stoi(csv.substr(w + 7));
    // Integer arithmetic: 250000 / 1500 gives 166, so 163 to 169 pass.
    EXPECT_NEAR(width, 500 * 500 / 1500, 3);
}

TEST(ToolPlotHdf5, WhatKorvatWritesItReadsBack) {
    Scratch dir;
    ASSERT_EQ(dir.Run({"acquire", "-n", "3", "-c", "2,4", "-o", dir.Path("rec.h5"), "-q"}).status,
              0);
    // Channel 4 is the second of the two recorded, so this also shows that a column is picked by
    // its channel number and not by its place.
    const ToolRun r = dir.Run({"plot", dir.Path("rec.h5"), "--no-png", "-c", "4"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string svg = ReadFile(dir.Path("rec.svg"));
    // The angle brackets make the label match whole: "ch4" inside a longer text would not count.
    EXPECT_NE(svg.find(">ch4<"), std::string::npos);
    EXPECT_EQ(svg.find(">ch2<"), std::string::npos);
    EXPECT_EQ(Count(svg, "class=\"lost\""), 0u);
}

TEST(ToolPlotHdf5, AnHdf5FileThatIsNoRecordingIsRefused) {
    Scratch dir;
    // A valid HDF5 file with no datasets or attributes, so the refusal must come from what it
    // holds and not from its format.
    const hid_t f =
        H5Fcreate(dir.Path("other.h5").c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
    // Closed before the tool runs, so that it finds a complete file.
    H5Fclose(f);
    const ToolRun r = dir.Run({"plot", dir.Path("other.h5"), "--no-png"});
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("not a korvat recording"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace korvat::test
