// The address record file through the driver object's load and save.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>

#include "driver/impl.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using korvat::detail::Impl;
using korvat::test::Bytes;
using korvat::test::Pattern;
using korvat::test::ReadFile;
using korvat::test::TempDir;
using korvat::test::WriteFile;

Bytes Record(const CKorvat& k) {
    return Bytes(k.m_IPData, k.m_IPData + sizeof k.m_IPData);
}
// Copies the full size of m_IPData whatever the length of b, so b must hold at least that many
// bytes; the tests pass 12.
void SetRecord(CKorvat& k, const Bytes& b) {
    std::memcpy(k.m_IPData, b.data(), sizeof k.m_IPData);
}

// Only the write bits go. The file stays readable, which matters for the load check in the
// read-only test.
void MakeReadOnly(const std::string& path) {
    fs::permissions(path, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
}
// Permission bits do not stop every user (root, for one).
bool BitsStopWriting(const std::string& path) {
    // Mode r+b neither creates nor truncates, so the probe leaves the content as it was. A file
    // that cannot be opened for another reason also counts as stopped.
    std::FILE* f = std::fopen(path.c_str(), "r+b");
    if (f == nullptr) return true;
    std::fclose(f);
    return false;
}

struct RecordFile : ::testing::Test {
    TempDir dir;
    std::unique_ptr<CKorvat> k = std::make_unique<CKorvat>();
    // What the object holds when each test starts, and therefore what it must still hold after a
    // load that fails.
    const Bytes mine = Pattern(0x10, 12);

    void SetUp() override { SetRecord(*k, mine); }
    int Save(const std::string& path) { return Impl::SaveIPData(*k, path.c_str()); }
    int Load(const std::string& path) { return Impl::LoadIPData(*k, path.c_str()); }
};

TEST_F(RecordFile, SaveThenLoadRoundTrip) {
    const std::string path = dir / "ip.dat";
    EXPECT_EQ(Save(path), 1);
    EXPECT_EQ(ReadFile(path), mine);
    EXPECT_EQ(Record(*k), mine);
    EXPECT_EQ(dir.Names(), std::vector<std::string>{"ip.dat"});  // no temporary left

    // Overwrites the record with other bytes first; otherwise a load that did nothing would pass
    // the comparison.
    SetRecord(*k, Bytes(12, 0xEE));
    EXPECT_EQ(Load(path), 1);
    EXPECT_EQ(Record(*k), mine);
    EXPECT_EQ(ReadFile(path), mine);  // opened for updating, not changed
}

TEST_F(RecordFile, SaveOverALongerFileLeavesTwelveBytes) {
    const std::string path = dir / "ip.dat";
    // Writing 12 bytes over the front of these 40 without shortening the file would leave 28 old
    // bytes behind, and the comparison would fail.
    WriteFile(path, Pattern(0x80, 40));
    EXPECT_EQ(Save(path), 1);
    EXPECT_EQ(ReadFile(path), mine);
}

TEST_F(RecordFile, LoadTakesOnlyAWholeRecord) {
    struct Case {
        const char* what;
        std::optional<std::size_t> fileSize;  // none: no file
        int result;
    };
    const Case cases[] = {
        {"20 bytes", 20, 1}, {"12 bytes", 12, 1}, {"11 bytes", 11, 0},
        {"5 bytes", 5, 0},   {"empty", 0, 0},     {"missing", std::nullopt, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The description doubles as the file name, so no case sees the file of another, and the
        // missing one is a name never written.
        const std::string path = dir / c.what;
        const Bytes content = Pattern(0x40, c.fileSize.value_or(0));
        if (c.fileSize) WriteFile(path, content);
        // The cases that succeed replace the record, so it is reset each time; the failing cases
        // compare against it.
        SetRecord(*k, mine);
        EXPECT_EQ(Load(path), c.result);
        // With 20 bytes the first 12 are taken and the other 8 ignored; with 11 the record keeps
        // its old value, with no partial copy. The range of 12 is formed only for result 1, where
        // the content is long enough.
        const Bytes expected = c.result == 1 ? Bytes(content.begin(), content.begin() + 12) : mine;
        EXPECT_EQ(Record(*k), expected);
    }
}

TEST_F(RecordFile, ReadOnlyFileIsNeitherLoadedNorReplaced) {
    const std::string path = dir / "ip.dat";
    const Bytes old = Pattern(0x60, 12);
    WriteFile(path, old);
    MakeReadOnly(path);
    if (!BitsStopWriting(path)) GTEST_SKIP() << "permission bits do not stop this user";
    // Reading alone would still be allowed, so the refusal comes from the load asking for write
    // access as well.
    EXPECT_EQ(Load(path), 0);
    EXPECT_EQ(Record(*k), mine);
    // The directory is still writable, so a new file could be moved over this one. The save must
    // refuse because of the file's own permissions.
    EXPECT_EQ(Save(path), 0);
    EXPECT_EQ(ReadFile(path), old);
    EXPECT_EQ(dir.Names(), std::vector<std::string>{"ip.dat"});
}

// Paths no user can open as a file, so these hold for root too.
TEST_F(RecordFile, PathsThatCannotBeAFile) {
    WriteFile(dir / "plain", Pattern(0, 3));
    fs::create_directory(dir / "folder");
    // Taken after the set-up, so a temporary left by a failed save shows up as a difference.
    const std::vector<std::string> before = dir.Names();
    // In turn: a parent that is a plain file, a parent that does not exist, and a path that is
    // itself a directory.
    for (const char* name : {"plain/ip.dat", "missing/ip.dat", "folder"}) {
        SCOPED_TRACE(name);
        const std::string path = dir / name;
        EXPECT_EQ(Save(path), 0);
        EXPECT_EQ(Load(path), 0);
        EXPECT_EQ(Record(*k), mine);
        EXPECT_EQ(dir.Names(), before);
        EXPECT_TRUE(fs::is_empty(dir / "folder"));
    }
    EXPECT_EQ(ReadFile(dir / "plain"), Pattern(0, 3));
}

}  // namespace
