// What each board of several records: -c BOARD:LIST and the BOARD: prefix
// of --name and --unit (BOARD: the 1-based place of the board's -b). A plain
// value applies to every board; one with the board's prefix wins over it.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "tool/lab_options.h"

namespace korvat::tool {

// The channels board (1-based, of boards) records from -c as given ("all"
// when none applies to it). UsageError for a prefix that is not a board, two
// lists for one board, or a list ParseChannels refuses.
std::vector<unsigned> ChannelsFor(const std::vector<std::string>& given, std::size_t board,
                                  std::size_t boards);

// --name and --unit as they apply to board, prefixes taken off; the notes
// are every board's. With several boards, a plain value for a channel the
// board does not record (channels) is left out: it is for the others.
// UsageError for a prefix that is not a board.
LabArgs LabFor(const LabArgs& a, std::size_t board, std::size_t boards,
               const std::vector<unsigned>& channels);
// UsageError for a plain --name or --unit whose channel no board records.
void CheckPlainLabels(const LabArgs& a, const std::vector<std::vector<unsigned>>& channels);

}  // namespace korvat::tool
