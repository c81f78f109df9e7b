#include "files/csv_cells.h"

#include "protocol/board.h"

namespace korvat::files::csv {

void Split(const std::string& line, std::vector<std::string_view>& cells) {
    cells.clear();
    std::size_t pos = 0;
    for (;;) {
        const std::size_t comma = line.find(',', pos);
        const std::size_t end = comma == std::string::npos ? line.size() : comma;
        cells.emplace_back(line.data() + pos, end - pos);
        if (comma == std::string::npos) break;
        pos = comma + 1;
    }
}

LineRead ReadLine(std::istream& in, std::vector<char>& buf, std::string& line) {
    if (buf.size() < kMaxLine + 2) buf.resize(kMaxLine + 2);
    in.getline(buf.data(), static_cast<std::streamsize>(buf.size()));
    const auto got = static_cast<std::size_t>(in.gcount());
    if (got == 0 && in.eof()) return LineRead::kEnd;
    if (in.fail() && !in.eof()) return LineRead::kTooLong;
    line.assign(buf.data(), in.eof() ? got : got - 1);  // without the newline
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return LineRead::kLine;
}

unsigned ChannelOf(std::string_view cell) {
    if (cell.substr(0, 2) != "ch") return 0;
    unsigned c = 0;
    const auto r = std::from_chars(cell.data() + 2, cell.data() + cell.size(), c);
    if (r.ec != std::errc{} || c < 1 || c > board::kChannels) return 0;
    const std::string_view rest(r.ptr, static_cast<std::size_t>(cell.data() + cell.size() - r.ptr));
    return rest.empty() || rest == " [V]" ? c : 0;
}

std::string Shown(std::string_view cell) {
    return "'" + std::string(cell.substr(0, 40)) + (cell.size() > 40 ? "...'" : "'");
}

}  // namespace korvat::files::csv
