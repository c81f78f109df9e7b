// korvat plot: an SVG of a recording (CSV or HDF5), and a PNG where
// rsvg-convert exists.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "files/error.h"
#include "files/segments.h"
#include "tool/args.h"
#include "tool/commands.h"
#include "tool/output_file.h"
#include "tool/plot.h"
#include "tool/spawn.h"

namespace korvat::tool {

namespace {

struct PlotArgs {
    std::string in;
    std::string out;
    std::string png;
    bool noPng = false;
    std::string channels;
    std::string group;
    TimeWindow window;
    PlotStyle style;
};

// Swaps the extension, or appends one. Only a dot after the last slash counts: "run.0001.h5"
// becomes "run.0001.svg", while "runs.d/rec" has no extension and becomes "runs.d/rec.svg".
std::string Replace(const std::string& path, const char* ext) {
    const auto slash = path.find_last_of("/\\");
    const auto dot = path.rfind('.');
    const bool hasExt = dot != std::string::npos && (slash == std::string::npos || dot > slash);
    return (hasExt ? path.substr(0, dot) : path) + ext;
}

// A path as a program argument: one that starts with '-' would be read as
// an option.
std::string AsArgument(const std::string& path) {
    return !path.empty() && path[0] == '-' ? "./" + path : path;
}

// Finds out by running the program; any result other than 0 counts as not installed.
bool HaveConverter() {
    return RunProgram({"rsvg-convert", "--version"}, true) == 0;
}

// Whether two names lead to one file (or would, once written).
bool SameFile(const std::string& a, const std::string& b) {
    std::error_code ec;
    // Sees through links, but needs files that exist. For an output not yet written it reports an
    // error, and the comparison of resolved paths below decides instead.
    if (std::filesystem::equivalent(a, b, ec)) return true;
    const auto ca = std::filesystem::weakly_canonical(a, ec);
    if (ec) return false;
    const auto cb = std::filesystem::weakly_canonical(b, ec);
    return !ec && ca == cb;
}

int RunPlot(const PlotArgs& a) {
    const std::vector<unsigned> channels =
        a.channels.empty() ? std::vector<unsigned>{} : ParseChannels(a.channels);
    if (!(a.window.start < a.window.end)) throw UsageError("--start must come before --end");
    // The file, or the segments of a split run by their base name.
    std::vector<std::string> files;
    std::string group = a.group;  // "" once a board's own file is named
    try {
        files = files::RecordingFiles(files::BoardPath(a.in, &group));
    } catch (const files::Error& e) {
        throw Failure(e.what());
    }
    const std::string svgPath = a.out.empty() ? Replace(a.in, ".svg") : a.out;
    const std::string pngPath = a.png.empty() ? Replace(svgPath, ".png") : a.png;
    for (const std::string& f : files)
        if (SameFile(svgPath, f) || (!a.noPng && SameFile(pngPath, f)))
            throw Failure("the picture would replace the recording " + f +
                          ": choose another --out");
    if (!a.noPng && SameFile(pngPath, svgPath))
        throw Failure("the SVG and the PNG would be one file: " + svgPath);
    const Envelope e = ReadEnvelope(files, channels, PlotColumns(a.style.width), a.window, group);
    PlotStyle style = a.style;
    if (style.title.empty()) {
        const std::string name = a.group.empty() ? a.in : a.in + " " + a.group;
        char text[160];
        if (files.size() > 1)
            std::snprintf(text, sizeof text, "%s (%zu segments): %zu channels, %.3g s",
                          name.c_str(), files.size(), e.channels.size(), e.t1 - e.t0);
        else
            std::snprintf(text, sizeof text, "%s: %zu channels, %.3g s", name.c_str(),
                          e.channels.size(), e.t1 - e.t0);
        style.title = text;
    }
    const std::string svg = RenderSvg(e, style);
    {
        OutputFile file(svgPath, false);
        std::ofstream out(file.Temporary(), std::ios::binary);
        out << svg;
        out.close();
        if (!out) throw Failure("cannot write " + svgPath);
        file.Commit();
    }
    std::printf("wrote %s\n", svgPath.c_str());
    if (a.noPng) return 0;
    if (!HaveConverter()) {
        if (!a.png.empty())
            throw Failure("rsvg-convert is not installed: no PNG (install librsvg2-bin)");
        std::printf("no PNG: rsvg-convert is not installed\n");
        return 0;
    }
    OutputFile file(pngPath, false);
    if (RunProgram({"rsvg-convert", "-o", AsArgument(file.Temporary()), AsArgument(svgPath)},
                   false) != 0)
        throw Failure("rsvg-convert could not make " + pngPath);
    file.Commit();
    std::printf("wrote %s\n", pngPath.c_str());
    return 0;
}

}  // namespace

Command AddPlot(CLI::App& parent) {
    auto a = std::make_shared<PlotArgs>();
    CLI::App* app =
        parent.add_subcommand("plot", "Draw a recording: one strip per channel (SVG, PNG)");
    app->add_option("recording", a->in,
                    "A CSV or HDF5 file written by korvat acquire, or the name a split run's "
                    "segments were numbered from (run.h5 for run.0001.h5, run.0002.h5, ...)")
        ->type_name("FILE")
        ->required();
    app->add_option("-o,--out", a->out, "SVG file (default: the recording's name with .svg)")
        ->type_name("FILE");
    auto* png = app->add_option("--png", a->png, "PNG file (default: the SVG's name with .png)")
                    ->type_name("FILE");
    app->add_flag("--no-png", a->noPng, "Only the SVG")->excludes(png);
    app->add_option("-c,--channels", a->channels,
                    "Channels to draw, e.g. 1-8 (default: all in the file)");
    app->add_option("--group", a->group,
                    "The board to draw of an HDF5 instrument file (korvat acquire -b A -b B): "
                    "board1, board2, ...; its time is the instrument's common timeline")
        ->type_name("boardN");
    app->add_option("--width", a->style.width, "Picture width in pixels")
        ->check(CLI::Range(200, 20000))
        ->capture_default_str();
    app->add_option("--strip-height", a->style.stripHeight, "Pixels per channel")
        ->check(CLI::Range(20, 2000))
        ->capture_default_str();
    app->add_option("--start", a->window.start, "Draw from this time on (seconds, as in the file)")
        ->check(CLI::Range(-1e12, 1e12));
    app->add_option("--end", a->window.end, "Draw up to this time (seconds, as in the file)")
        ->check(CLI::Range(-1e12, 1e12));
    app->add_option("--title", a->style.title, "Title (default: file, channels and duration)");
    return {app, [a] { return RunPlot(*a); }};
}

}  // namespace korvat::tool
