// An HDF5 file recorded from a stream against the publisher's own HDF5 file:
// the same run id and facts, the same values (a round message carries one
// receive time per round, so the per-block receive times are not compared).
#include <gtest/gtest.h>
#include <hdf5.h>

#include <cstdint>
#include <string>
#include <vector>

#include "nats_server.h"
#include "tool/hdf5_attributes.h"
#include "tool/run_tool.h"

namespace korvat::test {
namespace {

template <typename T>
std::vector<T> Dataset(hid_t f, const char* name, hid_t type) {
    const hid_t d = H5Dopen2(f, name, H5P_DEFAULT);
    if (d < 0) return {};
    const hid_t space = H5Dget_space(d);
    const auto n = static_cast<std::size_t>(H5Sget_simple_extent_npoints(space));
    std::vector<T> out(n);
    if (n > 0) H5Dread(d, type, H5S_ALL, H5S_ALL, H5P_DEFAULT, out.data());
    H5Sclose(space);
    H5Dclose(d);
    return out;
}

// The first index where two datasets differ, or "" when they are the same.
template <typename T>
std::string FirstDifference(const std::vector<T>& got, const std::vector<T>& want) {
    if (got.size() != want.size())
        return std::to_string(got.size()) + " values, not " + std::to_string(want.size());
    for (std::size_t k = 0; k < got.size(); ++k)
        if (!(got[k] == want[k]) && !(got[k] != got[k] && want[k] != want[k]))
            return "at " + std::to_string(k) + ": " + std::to_string(got[k]) + ", not " +
                   std::to_string(want[k]);
    return "";
}

TEST(NatsHdf5, RecordedFileIsThePublishersOwnValueByValue) {
    Scratch dir;
    NatsServer srv(dir.Dir() / "srv");
    const ToolRun pub = dir.Run({"acquire",
                                 "-n",
                                 "20",
                                 "-c",
                                 "3,1",
                                 "--sim-drop",
                                 "0.05",
                                 "-o",
                                 dir.Path("direct.h5"),
                                 "--publish",
                                 srv.Url(),
                                 "--subject",
                                 "korvat.h5",
                                 "-q",
                                 "--name",
                                 "3=Druck ü",
                                 "--unit",
                                 "3=bar:2.5:0.1",
                                 "--note",
                                 "pump on, valve shut",
                                 "--note",
                                 "second"});
    ASSERT_EQ(pub.code, 0) << pub.err;
    const ToolRun rec = dir.Run({"record", "--from", srv.Url(), "--subject", "korvat.h5", "-o",
                                 dir.Path("remote.h5"), "--from-start", "--timeout", "20", "-q"});
    ASSERT_EQ(rec.code, 0) << rec.err;
    const hid_t direct = H5Fopen(dir.Path("direct.h5").c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    const hid_t remote = H5Fopen(dir.Path("remote.h5").c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    ASSERT_GE(direct, 0);
    ASSERT_GE(remote, 0);
    const std::string runId = StringAttribute(direct, "run_id");
    EXPECT_EQ(runId.size(), 32u) << runId;
    for (const char* key : {"run_id", "board", "start_time"})
        EXPECT_EQ(StringAttribute(remote, key), StringAttribute(direct, key)) << key;
    // Names, units and notes come through the stream's metadata.
    EXPECT_EQ(StringsAttribute(direct, "channel_names"), (std::vector<std::string>{"Druck ü", ""}));
    EXPECT_EQ(StringsAttribute(direct, "notes"),
              (std::vector<std::string>{"pump on, valve shut", "second"}));
    for (const char* key : {"channel_names", "channel_units", "notes"})
        EXPECT_EQ(StringsAttribute(remote, key), StringsAttribute(direct, key)) << key;
    EXPECT_EQ(DoublesAttribute(direct, "channel_scales"), (std::vector<double>{2.5, 1}));
    for (const char* key : {"channel_scales", "channel_offsets"})
        EXPECT_EQ(DoublesAttribute(remote, key), DoublesAttribute(direct, key)) << key;
    auto same = [&](const char* name, auto type, hid_t h5type) {
        using T = decltype(type);
        return FirstDifference(Dataset<T>(remote, name, h5type), Dataset<T>(direct, name, h5type));
    };
    EXPECT_EQ(same("volts", float{}, H5T_NATIVE_FLOAT), "");
    EXPECT_EQ(same("time", double{}, H5T_NATIVE_DOUBLE), "");
    EXPECT_EQ(same("lost", std::uint8_t{}, H5T_NATIVE_UINT8), "");
    // Each block's own arrival, not its round's first copied into every column.
    EXPECT_EQ(same("receive_time_ns", std::int64_t{}, H5T_NATIVE_INT64), "");
    EXPECT_EQ(Dataset<float>(direct, "volts", H5T_NATIVE_FLOAT).size(), 20u * 500u * 2u);
    H5Fclose(remote);
    H5Fclose(direct);
}

}  // namespace
}  // namespace korvat::test
