// A file that appears complete or not at all: written under a temporary
// name beside it and renamed over it on Commit; dropped otherwise.
#pragma once

#include <string>

namespace korvat::tool {

class OutputFile {
  public:
    explicit OutputFile(std::string target);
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
    bool committed_ = false;
};

}  // namespace korvat::tool
