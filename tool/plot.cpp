#include "tool/plot.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>

#include "tool/args.h"

namespace korvat::tool {

namespace {

constexpr int kLeft = 84;
constexpr int kRight = 16;
constexpr int kTop = 36;
constexpr int kBottom = 46;
constexpr int kGap = 6;
const char* const kColours[] = {"#1f77b4", "#d62728", "#2ca02c", "#9467bd",
                                "#ff7f0e", "#8c564b", "#e377c2", "#17becf"};

// Cells of one CSV line, in place.
void Split(const std::string& line, std::vector<std::string_view>& cells) {
    cells.clear();
    std::size_t pos = 0;
    for (;;) {
        const std::size_t comma = line.find(',', pos);
        const std::size_t end = comma == std::string::npos ? line.size() : comma;
        std::size_t stop = end;
        if (stop > pos && line[stop - 1] == '\r') --stop;
        cells.emplace_back(line.data() + pos, stop - pos);
        if (comma == std::string::npos) break;
        pos = comma + 1;
    }
}

double Number(std::string_view cell) {
    double v = std::numeric_limits<double>::quiet_NaN();
    if (!cell.empty()) {
        const auto r = std::from_chars(cell.data(), cell.data() + cell.size(), v);
        if (r.ec != std::errc{}) return std::numeric_limits<double>::quiet_NaN();
    }
    return v;
}

// Channel number of a header cell "chN [V]", 0 if it is not one.
unsigned ChannelOf(std::string_view cell) {
    if (cell.substr(0, 2) != "ch") return 0;
    unsigned c = 0;
    const auto r = std::from_chars(cell.data() + 2, cell.data() + cell.size(), c);
    return r.ec == std::errc{} && c >= 1 && c <= 32 ? c : 0;
}

// About n round steps across [lo, hi].
std::vector<double> Ticks(double lo, double hi, int n) {
    std::vector<double> out;
    const double span = hi - lo;
    if (!(span > 0)) return {lo};
    const double raw = span / n;
    const double mag = std::pow(10.0, std::floor(std::log10(raw)));
    double step = mag;
    for (double m : {1.0, 2.0, 5.0, 10.0})
        if (m * mag >= raw) {
            step = m * mag;
            break;
        }
    const auto first = static_cast<long long>(std::ceil(lo / step - 1e-9));
    const auto last = static_cast<long long>(std::floor(hi / step + 1e-9));
    for (long long k = first; k <= last; ++k) out.push_back(k == 0 ? 0.0 : k * step);
    return out;
}

std::string Num(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", v);
    return text;
}

std::string Fixed(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", v);
    return text;
}

std::string Escape(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (c == '<')
            out += "&lt;";
        else if (c == '>')
            out += "&gt;";
        else if (c == '&')
            out += "&amp;";
        else
            out += c;
    }
    return out;
}

}  // namespace

std::size_t PlotColumns(int width) {
    return static_cast<std::size_t>(std::max(width - kLeft - kRight, 10));
}

Envelope ReadEnvelope(const std::string& csvPath, const std::vector<unsigned>& channels,
                      std::size_t columns) {
    std::ifstream in(csvPath, std::ios::binary);
    if (!in) throw Failure("cannot read " + csvPath + ": " + std::strerror(errno));
    std::string line;
    std::vector<std::string_view> cells;
    if (!std::getline(in, line)) throw Failure(csvPath + " is empty");
    Split(line, cells);
    if (cells.empty() || cells[0].substr(0, 4) != "time")
        throw Failure(csvPath + " is not a korvat recording (its header does not start with time)");
    std::vector<std::size_t> cellOf;  // per kept channel: its column in the file
    Envelope e;
    for (std::size_t k = 1; k < cells.size(); ++k) {
        const unsigned c = ChannelOf(cells[k]);
        if (c == 0) continue;
        if (channels.empty() || std::find(channels.begin(), channels.end(), c) != channels.end()) {
            e.channels.push_back(c);
            cellOf.push_back(k);
        }
    }
    for (unsigned c : channels)
        if (std::find(e.channels.begin(), e.channels.end(), c) == e.channels.end())
            throw Failure(csvPath + " has no channel " + std::to_string(c));
    if (e.channels.empty()) throw Failure(csvPath + " has no channel columns");

    // First pass: the time span.
    const auto body = in.tellg();
    bool first = true;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        const std::size_t comma = line.find(',');
        const double t = Number(std::string_view(line).substr(0, comma));
        if (std::isnan(t)) continue;
        if (first) e.t0 = t;
        first = false;
        e.t1 = t;
        ++e.rows;
    }
    if (e.rows == 0) throw Failure(csvPath + " holds no samples");

    // Second pass: the envelope.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::size_t n = e.channels.size();
    e.columns = columns;
    e.lo.assign(n, std::vector<float>(columns, nan));
    e.hi.assign(n, std::vector<float>(columns, nan));
    e.min.assign(n, nan);
    e.max.assign(n, nan);
    in.clear();
    in.seekg(body);
    const double span = e.t1 > e.t0 ? e.t1 - e.t0 : 1.0;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        Split(line, cells);
        const double t = Number(cells[0]);
        if (std::isnan(t)) continue;
        const auto col = std::min(
            columns - 1, static_cast<std::size_t>(std::lround((t - e.t0) / span * (columns - 1))));
        for (std::size_t k = 0; k < n; ++k) {
            if (cellOf[k] >= cells.size()) continue;
            const double v = Number(cells[cellOf[k]]);
            if (std::isnan(v)) continue;
            const auto f = static_cast<float>(v);
            float& lo = e.lo[k][col];
            float& hi = e.hi[k][col];
            lo = std::isnan(lo) ? f : std::min(lo, f);
            hi = std::isnan(hi) ? f : std::max(hi, f);
            e.min[k] = std::isnan(e.min[k]) ? f : std::min(e.min[k], f);
            e.max[k] = std::isnan(e.max[k]) ? f : std::max(e.max[k], f);
        }
    }
    return e;
}

std::string RenderSvg(const Envelope& e, const PlotStyle& style) {
    const int n = static_cast<int>(e.channels.size());
    const int plotW = static_cast<int>(e.columns);
    const int w = kLeft + plotW + kRight;
    const int h = kTop + n * style.stripHeight + (n - 1) * kGap + kBottom;
    const int plotBottom = kTop + n * style.stripHeight + (n - 1) * kGap;
    std::ostringstream s;
    s << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << w << "\" height=\"" << h
      << "\" viewBox=\"0 0 " << w << ' ' << h
      << "\" font-family=\"sans-serif\" font-size=\"11\">\n";
    s << "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
    if (!style.title.empty())
        s << "<text x=\"" << kLeft << "\" y=\"22\" font-size=\"14\">" << Escape(style.title)
          << "</text>\n";

    const double span = e.t1 > e.t0 ? e.t1 - e.t0 : 1.0;
    const auto timeTicks = Ticks(e.t0, e.t1, 8);
    auto xOf = [&](double t) { return kLeft + (t - e.t0) / span * (plotW - 1); };

    for (int k = 0; k < n; ++k) {
        const int top = kTop + k * (style.stripHeight + kGap);
        const int bottom = top + style.stripHeight;
        double lo = std::isnan(e.min[k]) ? -1.0 : e.min[k];
        double hi = std::isnan(e.max[k]) ? 1.0 : e.max[k];
        if (hi - lo < 1e-6) {
            lo -= 0.5;
            hi += 0.5;
        }
        const double pad = (hi - lo) * 0.06;
        lo -= pad;
        hi += pad;
        auto yOf = [&](double v) { return bottom - (v - lo) / (hi - lo) * style.stripHeight; };
        s << "<rect x=\"" << kLeft << "\" y=\"" << top << "\" width=\"" << plotW << "\" height=\""
          << style.stripHeight << "\" fill=\"#fbfbfb\" stroke=\"#bbb\"/>\n";
        for (double t : timeTicks)
            s << "<line x1=\"" << Fixed(xOf(t)) << "\" y1=\"" << top << "\" x2=\"" << Fixed(xOf(t))
              << "\" y2=\"" << bottom << "\" stroke=\"#eee\"/>\n";
        for (double v : Ticks(lo, hi, 4)) {
            const std::string y = Fixed(yOf(v));
            s << "<line x1=\"" << kLeft << "\" y1=\"" << y << "\" x2=\"" << kLeft + plotW
              << "\" y2=\"" << y << "\" stroke=\"#e4e4e4\"/>\n";
            s << "<line x1=\"" << kLeft - 4 << "\" y1=\"" << y << "\" x2=\"" << kLeft << "\" y2=\""
              << y << "\" stroke=\"#666\"/>\n";
            s << "<text x=\"" << kLeft - 6 << "\" y=\"" << y << "\" dy=\"3.5\" text-anchor=\"end\">"
              << Num(v) << "</text>\n";
        }
        s << "<text x=\"8\" y=\"" << (top + bottom) / 2 << "\" dy=\"4\" font-weight=\"bold\">ch"
          << e.channels[k] << "</text>\n";
        // The envelope as one zig-zag line: low and high of every column.
        s << "<polyline fill=\"none\" stroke=\"" << kColours[k % 8]
          << "\" stroke-width=\"1\" points=\"";
        for (std::size_t c = 0; c < e.columns; ++c) {
            if (std::isnan(e.lo[k][c])) continue;
            const std::string x = std::to_string(kLeft + static_cast<int>(c));
            s << x << ',' << Fixed(yOf(e.lo[k][c])) << ' ' << x << ',' << Fixed(yOf(e.hi[k][c]))
              << ' ';
        }
        s << "\"/>\n";
    }
    for (double t : timeTicks) {
        const std::string x = Fixed(xOf(t));
        s << "<line x1=\"" << x << "\" y1=\"" << plotBottom << "\" x2=\"" << x << "\" y2=\""
          << plotBottom + 4 << "\" stroke=\"#666\"/>\n";
        s << "<text x=\"" << x << "\" y=\"" << plotBottom + 16 << "\" text-anchor=\"middle\">"
          << Num(t) << "</text>\n";
    }
    s << "<text x=\"" << kLeft + plotW / 2 << "\" y=\"" << plotBottom + 34
      << "\" text-anchor=\"middle\">time [s]</text>\n";
    s << "<text x=\"14\" y=\"" << kTop - 8 << "\">V</text>\n";
    s << "</svg>\n";
    return s.str();
}

}  // namespace korvat::tool
