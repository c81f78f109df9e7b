#include "tool/plot.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <system_error>

#include "files/columns_read.h"
#include "files/error.h"
#include "files/labels_read.h"
#include "tool/args.h"

namespace korvat::tool {

namespace {

// Margins in pixels: the left one holds channel names and volt labels, the top one the title, the
// bottom one the time labels.
constexpr int kLeft = 84;
constexpr int kRight = 16;
constexpr int kTop = 36;
constexpr int kBottom = 46;
constexpr int kGap = 6;
// A volt label reaches about this far above and below its tick.
constexpr double kLabelAbove = 8, kLabelBelow = 4;
constexpr double kLabelSpacing = 12;
// RenderSvg picks by strip position, so the ninth strip repeats the first colour; its k % 8 must
// match the number of entries here.
const char* const kColours[] = {"#1f77b4", "#d62728", "#2ca02c", "#9467bd",
                                "#ff7f0e", "#8c564b", "#e377c2", "#17becf"};

// About n round steps across [lo, hi].
std::vector<double> Ticks(double lo, double hi, int n) {
    std::vector<double> out;
    const double span = hi - lo;
    // Written as a negation so that a NaN span is caught too; a flat or unbounded range gets one
    // tick at lo.
    if (!(span > 0) || !std::isfinite(span)) return {lo};
    const double raw = span / n;
    // The power of ten at or below the raw step; the step is the first of 1, 2, 5 or 10 times it
    // that is large enough. For 0 to 7 with n = 4, raw is 1.75, mag 1 and step 2, giving ticks 0,
    // 2, 4 and 6.
    const double mag = std::pow(10.0, std::floor(std::log10(raw)));
    double step = mag;
    for (double m : {1.0, 2.0, 5.0, 10.0})
        if (m * mag >= raw) {
            step = m * mag;
            break;
        }
    // Steps far below the values' magnitude do not fit the counter.
    if (std::max(std::abs(lo), std::abs(hi)) / step > 1e15) return {lo, hi};
    // Ticks are whole multiples of the step, counted in integers so that rounding errors do not
    // add up along the axis. The 1e-9 keeps a tick that the division puts a hair outside the
    // range.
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

// A coordinate: always a finite number within reach of the picture.
std::string Fixed(double v) {
    // Has to come before the clamp, which would hand a NaN through. Infinities become 0 as well,
    // not the nearest limit.
    if (!std::isfinite(v)) v = 0;
    v = std::clamp(v, -1e6, 1e6);
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", v);
    return text;
}

// Quotes pass unchanged, so the result suits text between tags, not attribute values.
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

// A picture 1000 wide leaves 900 columns. One 50 wide still gets 10, and RenderSvg, which adds the
// margins to the columns, then makes it 110 wide.
std::size_t PlotColumns(int width) {
    return static_cast<std::size_t>(std::max(width - kLeft - kRight, 10));
}

// A span that is not positive becomes 1, so a recording with a single row does not divide by zero
// and lands in column 0.
EnvelopeBuilder::EnvelopeBuilder(std::vector<unsigned> channels, double t0, double t1,
                                 std::size_t columns)
    : span_(t1 > t0 ? t1 - t0 : 1.0) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Taken before the move below, which may leave the argument empty.
    const std::size_t n = channels.size();
    e_.channels = std::move(channels);
    e_.t0 = t0;
    e_.t1 = t1;
    e_.columns = columns;
    e_.lo.assign(n, std::vector<float>(columns, nan));
    e_.hi.assign(n, std::vector<float>(columns, nan));
    e_.lost.assign(n, std::vector<std::uint8_t>(columns, 0));
    e_.breakBefore.assign(n, std::vector<std::uint8_t>(columns, 0));
    e_.min.assign(n, nan);
    e_.max.assign(n, nan);
    lostSince_.assign(n, 0);
}

void EnvelopeBuilder::Add(double t, const float* values) {
    // Rounds to the nearest column: with 900 columns, t0 gives 0, the middle of the span 450 and
    // t1 899. At least one column is required, since columns - 1 is unsigned.
    const double at = std::clamp((t - e_.t0) / span_, 0.0, 1.0);
    const auto col =
        std::min(e_.columns - 1, static_cast<std::size_t>(std::lround(at * (e_.columns - 1))));
    ++e_.rows;
    for (std::size_t k = 0; k < e_.channels.size(); ++k) {
        const float f = values[k];
        if (std::isnan(f)) {
            // The loss marks its own column, while lostSince_ carries it on to the channel's next
            // value, however many columns later that comes.
            e_.lost[k][col] = 1;
            lostSince_[k] = 1;
            continue;
        }
        if (lostSince_[k]) e_.breakBefore[k][col] = 1;
        lostSince_[k] = 0;
        float& lo = e_.lo[k][col];
        float& hi = e_.hi[k][col];
        lo = std::isnan(lo) ? f : std::min(lo, f);
        hi = std::isnan(hi) ? f : std::max(hi, f);
        e_.min[k] = std::isnan(e_.min[k]) ? f : std::min(e_.min[k], f);
        e_.max[k] = std::isnan(e_.max[k]) ? f : std::max(e_.max[k], f);
    }
}

// The result holds positions in inFile, not channel numbers: a file with channels 3, 5, 7 and
// wanted 7, 3 gives 0, 2.
std::vector<std::size_t> SelectColumns(const std::string& path, const std::vector<unsigned>& inFile,
                                       const std::vector<unsigned>& wanted) {
    std::vector<std::size_t> out;
    for (std::size_t k = 0; k < inFile.size(); ++k) {
        const unsigned c = inFile[k];
        if (std::find(inFile.begin(), inFile.begin() + static_cast<std::ptrdiff_t>(k), c) !=
            inFile.begin() + static_cast<std::ptrdiff_t>(k))
            throw Failure(path + " repeats channel " + std::to_string(c) +
                          ": not a korvat recording");
        if (wanted.empty() || std::find(wanted.begin(), wanted.end(), c) != wanted.end())
            out.push_back(k);
    }
    for (unsigned c : wanted)
        if (std::find(inFile.begin(), inFile.end(), c) == inFile.end())
            throw Failure(path + " has no channel " + std::to_string(c));
    // Reached only when the file itself lists no channels, since each wanted channel has been
    // found by now.
    if (out.empty()) throw Failure(path + " has no channel columns");
    return out;
}

namespace {
std::unique_ptr<RowSource> OpenRows(const std::string& path, const std::string& group) {
    char head[8] = {};
    {
        std::ifstream in(path, std::ios::binary);
        if (!in)
            throw Failure("cannot read " + path + ": " + std::generic_category().message(errno));
        in.read(head, sizeof head);
    }
    static const char kHdf5Signature[8] = {'\x89', 'H', 'D', 'F', '\r', '\n', '\x1a', '\n'};
    if (std::memcmp(head, kHdf5Signature, sizeof head) == 0) return OpenHdf5Rows(path, group);
    // A CSV is one board's file already (files::BoardPath chose it).
    return OpenCsvRows(path);
}

// Per channel drawn: its name and unit as the file gives them.
std::vector<std::string> Captions(const std::string& path, const std::string& group,
                                  const std::vector<unsigned>& channels) {
    files::RecordingLabels labels;
    try {
        labels = files::ReadLabels(path, files::IsHdf5(path) ? group : std::string());
    } catch (const files::Error& x) {
        throw Failure(x.what());
    }
    std::vector<std::string> captions;
    for (unsigned c : channels) {
        std::string caption;
        for (std::size_t k = 0; k < labels.labels.size() && k < labels.channels.size(); ++k) {
            if (labels.channels[k] != c) continue;
            const acquire::ChannelLabel& l = labels.labels[k];
            caption = l.name;
            if (!l.Scaled()) continue;
            caption += (caption.empty() ? "(" : " (") + l.unit + " = " + Num(l.scale) + " \u00d7 V";
            if (l.offset != 0)
                caption += (l.offset < 0 ? " \u2212 " : " + ") + Num(std::abs(l.offset));
            caption += ")";
        }
        captions.push_back(caption);
    }
    return captions;
}

std::string Seconds(double t) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", t);
    return text;
}
}  // namespace

Envelope ReadEnvelope(const std::vector<std::string>& files, const std::vector<unsigned>& channels,
                      std::size_t columns, const TimeWindow& window, const std::string& group) {
    // First pass: every row of every file checked, times rising across
    // them, one run and one set of channels; the window's span.
    std::vector<unsigned> inFile;
    std::string run;
    double first = 0, last = 0, t0 = 0, t1 = 0;
    std::size_t rows = 0, inWindow = 0;
    for (std::size_t f = 0; f < files.size(); ++f) {
        const std::unique_ptr<RowSource> src = OpenRows(files[f], group);
        if (f == 0) {
            inFile = src->Channels();
            run = src->RunId();
        } else if (src->Channels() != inFile) {
            throw Failure(files[f] + " holds other channels than " + files[0] +
                          ": not one recording");
        } else if (src->RunId() != run) {
            throw Failure(files[f] + " is of another run than " + files[0] + " (run_id " +
                          (src->RunId().empty() ? "none" : src->RunId()) + ", not " +
                          (run.empty() ? "none" : run) + ")");
        }
        const std::size_t before = rows;
        src->Scan([&](double t) {
            if (rows > 0 && rows == before && !(t > last))
                throw Failure(files[f] + " begins at " + Seconds(t) + " s, not after the end of " +
                              files[f - 1] + " (" + Seconds(last) + " s)");
            if (rows == 0) first = t;
            last = t;
            ++rows;
            if (!window.Holds(t)) return;
            if (inWindow == 0) t0 = t;
            t1 = t;
            ++inWindow;
        });
    }
    const std::string& name = files.front();
    if (rows == 0) throw Failure(name + " holds no samples");
    if (inWindow == 0)
        throw Failure("no samples from " + Seconds(window.start) + " to " + Seconds(window.end) +
                      " s: " + name + " spans " + Seconds(first) + " to " + Seconds(last) + " s");
    if (!std::isfinite(t1 - t0)) throw Failure(name + ": its times span too far to draw");

    // Second pass: the envelope of the window.
    const std::vector<std::size_t> kept = SelectColumns(name, inFile, channels);
    std::vector<unsigned> drawn;
    drawn.reserve(kept.size());
    for (std::size_t k : kept) drawn.push_back(inFile[k]);
    EnvelopeBuilder b(drawn, t0, t1, columns);
    for (const std::string& path : files)
        OpenRows(path, group)->Feed(kept, [&](double t, const float* values) {
            if (window.Holds(t)) b.Add(t, values);
        });
    Envelope e = b.Take();
    e.captions = Captions(name, group, e.channels);
    return e;
}

namespace {

// One channel's strip: where it lies and the volts it spans.
struct Strip {
    int top = 0, bottom = 0;
    double lo = -1, hi = 1;
    double YOf(double v) const { return bottom - (v - lo) / (hi - lo) * (bottom - top); }
};

// The strip of channel k: its volts with a margin, any span widened to show.
Strip StripOf(const Envelope& e, int k, int stripHeight) {
    Strip st;
    st.top = kTop + k * (stripHeight + kGap);
    st.bottom = st.top + stripHeight;
    // In double, so the span of any two floats stays finite.
    st.lo = std::isnan(e.min[k]) ? -1.0 : e.min[k];
    st.hi = std::isnan(e.max[k]) ? 1.0 : e.max[k];
    if (st.hi - st.lo < 1e-6) {
        st.lo -= 0.5;
        st.hi += 0.5;
    }
    const double pad = (st.hi - st.lo) * 0.06;
    st.lo -= pad;
    st.hi += pad;
    return st;
}

// Lost stretches: a light band across the strip.
void DrawLost(std::ostream& s, const std::vector<std::uint8_t>& lost, const Strip& st) {
    for (std::size_t c = 0; c < lost.size();) {
        if (!lost[c]) {
            ++c;
            continue;
        }
        const std::size_t from = c;
        while (c < lost.size() && lost[c]) ++c;
        s << "<rect class=\"lost\" x=\"" << kLeft + from << "\" y=\"" << st.top + 1 << "\" width=\""
          << c - from << "\" height=\"" << st.bottom - st.top - 2 << "\" fill=\"#fde2e2\"/>\n";
    }
}

// Ticks only where their labels stay inside the strip, apart from each
// other, so neighbouring strips' labels never meet.
void DrawVoltTicks(std::ostream& s, const Strip& st, int plotW) {
    const double perPixel = (st.hi - st.lo) / (st.bottom - st.top);
    double lastLabel = -1e9;
    for (double v : Ticks(st.lo + kLabelBelow * perPixel, st.hi - kLabelAbove * perPixel, 4)) {
        const double yv = st.YOf(v);
        const std::string y = Fixed(yv);
        s << "<line x1=\"" << kLeft << "\" y1=\"" << y << "\" x2=\"" << kLeft + plotW << "\" y2=\""
          << y << "\" stroke=\"#e4e4e4\"/>\n";
        s << "<line x1=\"" << kLeft - 4 << "\" y1=\"" << y << "\" x2=\"" << kLeft << "\" y2=\"" << y
          << "\" stroke=\"#666\"/>\n";
        if (yv - kLabelAbove < st.top || yv + kLabelBelow > st.bottom ||
            std::abs(yv - lastLabel) < kLabelSpacing)
            continue;
        lastLabel = yv;
        s << "<text x=\"" << kLeft - 6 << "\" y=\"" << y << "\" dy=\"3.5\" text-anchor=\"end\">"
          << Num(v) << "</text>\n";
    }
}

// The envelope as zig-zag lines (low and high of every column), a new line
// after each loss.
void DrawEnvelope(std::ostream& s, const Envelope& e, int k, const Strip& st) {
    bool open = false;
    for (std::size_t c = 0; c < e.columns; ++c) {
        if (std::isnan(e.lo[k][c])) continue;
        if (open && e.breakBefore[k][c]) {
            s << "\"/>\n";
            open = false;
        }
        if (!open)
            s << "<polyline fill=\"none\" stroke=\"" << kColours[k % 8]
              << "\" stroke-width=\"1\" points=\"";
        open = true;
        const std::string x = std::to_string(kLeft + static_cast<int>(c));
        s << x << ',' << Fixed(st.YOf(e.lo[k][c])) << ' ' << x << ',' << Fixed(st.YOf(e.hi[k][c]))
          << ' ';
    }
    if (open) s << "\"/>\n";
}

}  // namespace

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

    const double span = e.t1 > e.t0 && std::isfinite(e.t1 - e.t0) ? e.t1 - e.t0 : 1.0;
    const auto timeTicks = Ticks(e.t0, e.t1, 8);
    auto xOf = [&](double t) { return kLeft + (t - e.t0) / span * (plotW - 1); };

    for (int k = 0; k < n; ++k) {
        const Strip st = StripOf(e, k, style.stripHeight);
        s << "<rect x=\"" << kLeft << "\" y=\"" << st.top << "\" width=\"" << plotW
          << "\" height=\"" << style.stripHeight << "\" fill=\"#fbfbfb\" stroke=\"#bbb\"/>\n";
        DrawLost(s, e.lost[k], st);
        for (double t : timeTicks)
            s << "<line x1=\"" << Fixed(xOf(t)) << "\" y1=\"" << st.top << "\" x2=\""
              << Fixed(xOf(t)) << "\" y2=\"" << st.bottom << "\" stroke=\"#eee\"/>\n";
        DrawVoltTicks(s, st, plotW);
        s << "<text x=\"8\" y=\"" << (st.top + st.bottom) / 2
          << "\" dy=\"4\" font-weight=\"bold\">ch" << e.channels[k] << "</text>\n";
        if (k < static_cast<int>(e.captions.size()) &&
            !e.captions[static_cast<std::size_t>(k)].empty())
            s << "<text x=\"" << kLeft + 4 << "\" y=\"" << st.top + 12
              << "\" fill=\"#555\" class=\"caption\">"
              << Escape(e.captions[static_cast<std::size_t>(k)]) << "</text>\n";
        DrawEnvelope(s, e, k, st);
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
