// Instrument files: one recording per board, chosen by its group's name.
#pragma once

#include <string>

#include "files/error.h"

namespace korvat::files {

// The most boards a file may say it holds; more is not a file of ours.
inline constexpr long long kMaxFileBoards = 256;

// An instrument file read without choosing a board. The message names the
// choice as the tool's options give it (--group); other front ends may word
// their own from boards.
class GroupNeeded : public Error {
  public:
    GroupNeeded(const std::string& path, long long boards);
    long long Boards() const { return boards_; }
    const std::string& Path() const { return path_; }

  private:
    std::string path_;
    long long boards_;
};

// Throws Error for a group given with a CSV file, which holds one board.
void RefuseCsvGroup(const std::string& path, const std::string& group);

// group as a message may show it: itself where short and printable.
std::string ShownGroup(const std::string& group);

// "" where group names a board as the files name them ("board1" to
// "board<boards>"); else what is wrong, naming the groups.
std::string GroupProblem(const std::string& group, long long boards);

}  // namespace korvat::files
