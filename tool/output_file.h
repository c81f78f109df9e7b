// A file that appears complete or not at all: written under a temporary
// name beside it and renamed over it on Commit; removed otherwise.
#pragma once

#include <string>

namespace korvat::tool {

class OutputFile {
  public:
    // Checks the target before anything is written (Failure): its folder
    // must exist and be writable, the target must not be a folder, and a
    // read-only target is replaced only with force. A replaced file's
    // permissions pass to the new one.
    OutputFile(std::string target, bool force);
    ~OutputFile();  // removes the temporary unless committed
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    const std::string& Temporary() const { return temp_; }
    const std::string& Target() const { return target_; }
    // Throws Failure if the rename fails.
    void Commit();

  private:
    std::string target_;
    std::string temp_;
    int keepMode_ = -1;  // the replaced file's permissions, -1: none there
    bool committed_ = false;
};

// The longest file name (one path component) file systems take.
inline constexpr std::size_t kNameMax = 255;

// The temporary name for target: in its folder, within kNameMax even for
// a long target name (the name is shortened, never the folder).
std::string TemporaryFor(const std::string& target);

}  // namespace korvat::tool
