// Runs tshark with the Korvat dissector on a capture and hands back the
// decoded fields, one row per packet. Tests that need tshark skip with a
// stated reason where it is not installed.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace korvat::test {

// Field name to its value as `tshark -T fields` prints it; several
// occurrences are joined with '|'; absent fields are missing from the map.
using Row = std::map<std::string, std::string>;

struct Decoded {
    std::vector<Row> rows;
    // Anything tshark reported besides its warning about running as root,
    // and every Lua error of the dissector. Empty when all went well.
    std::string errors;
};

// The tshark program, or "" if it is not installed.
const std::string& TsharkPath();

// Decodes pcap with `tshark -X lua_script:<dissector> -r pcap -T fields`,
// asking for fields (and _ws.expert.message, always) with extra options
// (say, {"-d", "udp.port==47000,korvat"}).
Decoded Decode(const std::string& pcap, const std::vector<std::string>& fields,
               const std::vector<std::string>& options = {});

// A directory of its own under the system's temporary folder, removed with
// everything in it when this goes.
class ScratchDir {
  public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    std::string File(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

}  // namespace korvat::test

#define KORVAT_NEEDS_TSHARK()                                                                    \
    if (::korvat::test::TsharkPath().empty())                                                    \
    GTEST_SKIP() << "tshark is not installed (Debian package tshark; scripts/setup.sh installs " \
                    "it)"
