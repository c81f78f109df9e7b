#include "tool/per_board.h"

#include <charconv>

#include "tool/args.h"

namespace korvat::tool {

namespace {

// "B:REST" -> B and REST where the text before the first `stop` holds a
// colon; 0 and the whole text without a prefix. UsageError for a B that is
// not 1 to boards.
std::pair<std::size_t, std::string> Prefixed(const char* option, const std::string& text, char stop,
                                             std::size_t boards) {
    const std::size_t end = stop == 0 ? text.size() : text.find(stop);
    const std::size_t colon = text.find(':');
    if (colon == std::string::npos || (end != std::string::npos && colon > end)) return {0, text};
    std::size_t b = 0;
    const auto r = std::from_chars(text.data(), text.data() + colon, b);
    if (r.ec != std::errc() || r.ptr != text.data() + colon || colon == 0)
        throw UsageError(std::string(option) + " '" + text +
                         "': a board is named by the place of its -b (1, 2, ...), not '" +
                         text.substr(0, colon) + "'");
    if (b < 1 || b > boards)
        throw UsageError(std::string(option) + " " + text + ": there is no board " +
                         std::to_string(b) + " (" + std::to_string(boards) +
                         (boards == 1 ? " board is" : " boards are") + " given with -b)");
    return {b, text.substr(colon + 1)};
}

// The channel an N=... value is for, as text ("" where there is no '=').
std::string ChannelOf(const std::string& value) {
    const std::size_t eq = value.find('=');
    return eq == std::string::npos ? "" : value.substr(0, eq);
}

// The values for board: its own, then the plain ones for channels it does
// not name itself.
bool Records(const std::vector<unsigned>& channels, const std::string& channel) {
    for (unsigned c : channels)
        if (std::to_string(c) == channel) return true;
    return false;
}

std::vector<std::string> ForBoard(const char* option, const std::vector<std::string>& given,
                                  std::size_t board, std::size_t boards,
                                  const std::vector<unsigned>& channels) {
    std::vector<std::string> own, plain;
    for (const std::string& text : given) {
        auto [b, rest] = Prefixed(option, text, '=', boards);
        if (b == board) own.push_back(rest);
        if (b == 0) plain.push_back(rest);
    }
    std::vector<std::string> out = own;
    for (const std::string& p : plain) {
        bool named = false;
        for (const std::string& o : own) named = named || ChannelOf(o) == ChannelOf(p);
        if (boards > 1 && !Records(channels, ChannelOf(p))) named = true;
        if (!named) out.push_back(p);
    }
    return out;
}

}  // namespace

std::vector<unsigned> ChannelsFor(const std::vector<std::string>& given, std::size_t board,
                                  std::size_t boards) {
    std::string plain, own;
    bool havePlain = false, haveOwn = false;
    for (const std::string& text : given) {
        auto [b, list] = Prefixed("-c", text, 0, boards);
        if (b == 0) {
            if (havePlain) {
                std::string what = "-c " + text;
                what += ": a list for every board is given already (-c ";
                what += plain;
                what += "); name a board for the others (-c 2:";
                what += list;
                what += ")";
                throw UsageError(what);
            }
            havePlain = true;
            plain = list;
        } else if (b == board) {
            if (haveOwn) {
                std::string what = "-c " + text;
                what += ": board " + std::to_string(b) + " has a list already (";
                what += own;
                what += ")";
                throw UsageError(what);
            }
            haveOwn = true;
            own = list;
        }
    }
    const std::string& list = haveOwn ? own : havePlain ? plain : std::string("all");
    return ParseChannels(list);
}

LabArgs LabFor(const LabArgs& a, std::size_t board, std::size_t boards,
               const std::vector<unsigned>& channels) {
    LabArgs out;
    out.names = ForBoard("--name", a.names, board, boards, channels);
    out.units = ForBoard("--unit", a.units, board, boards, channels);
    out.notes = a.notes;
    return out;
}

void CheckPlainLabels(const LabArgs& a, const std::vector<std::vector<unsigned>>& channels) {
    for (const auto& [option, given] : {std::pair{"--name", &a.names}, {"--unit", &a.units}})
        for (const std::string& text : *given) {
            if (Prefixed(option, text, '=', channels.size()).first != 0) continue;
            bool any = false;
            for (const auto& c : channels) any = any || Records(c, ChannelOf(text));
            if (!any && !ChannelOf(text).empty())
                throw UsageError(std::string(option) + " " + text + ": no board records channel " +
                                 ChannelOf(text));
        }
}

}  // namespace korvat::tool
