// Where a test build of the tool holds a recording's writer back, as a
// writer fallen far behind would be: an interface only tests implement
// (tests/tool/held_writer.cpp). The shipped tool installs none, and its
// writer takes the rows as they come.
#pragma once

#include <cstdint>
#include <functional>

namespace korvat::acquire {
class Session;
}

namespace korvat::tool {

class WriterGate {
  public:
    virtual ~WriterGate() = default;
    /// Called on the writer's side before it writes the first rows.
    virtual void BeforeFirstRows(const acquire::Session& session) = 0;
    /// The same for korvat record's writer; dropped: rounds the spool has
    /// dropped so far.
    virtual void BeforeFirstStreamRows(const std::function<std::uint64_t()>& dropped) = 0;
};

/// Installs the gate for the process (null: none); before any command runs.
void InstallWriterGate(WriterGate* gate);
/// The installed gate, or null.
WriterGate* InstalledWriterGate();

}  // namespace korvat::tool
