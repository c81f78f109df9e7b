// A fresh folder under the system's temporary folder, removed with all it
// holds when the test ends; and small helpers for whole-file contents.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace korvat::test {

using Bytes = std::vector<unsigned char>;

class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& Path() const { return path_; }
    // Path of name inside the folder, as text for the char* interfaces.
    std::string operator/(const char* name) const { return (path_ / name).string(); }
    // Names of the folder's entries, sorted.
    std::vector<std::string> Names() const;

  private:
    std::filesystem::path path_;
};

void WriteFile(const std::string& path, const Bytes& bytes);
Bytes ReadFile(const std::string& path);
// Bytes first, first + 1, ... of length n.
Bytes Pattern(unsigned char first, std::size_t n);

}  // namespace korvat::test
