// Measurement files of any bytes: refused with a CLI error, or applied; what
// is applied prints as a file that reads back to the same configuration.
#include <CLI/CLI.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/check.h"
#include "tool/measurement_file.h"

namespace kt = korvat::tool;

namespace {

struct Command {
    CLI::App app{"fuzz", "acquire"};
    std::unique_ptr<kt::MeasurementFile> file = std::make_unique<kt::MeasurementFile>(app);
    std::vector<std::string> boards, channels;
    unsigned rate = 1;
    double seconds = 0;
    std::uint64_t frames = 0;
    bool continuous = false;
    std::vector<std::string> hosts, names, units, notes;
    std::string token;

    Command() {
        app.add_option("--board", boards);
        app.add_option("--rate", rate)->check(CLI::Range(0u, 3u))->capture_default_str();
        app.add_option("--channels", channels)->default_str("all");
        auto* s = app.add_option("--seconds", seconds)->check(CLI::Range(0.001, 604800.0));
        app.add_option("--frames", frames)->excludes(s);
        app.add_flag("--continuous", continuous)->excludes(s);
        app.add_option("--view-allow-host", hosts);
        app.add_option("--view-token", token);
        app.add_option("--name", names);
        app.add_option("--unit", units);
        app.add_option("--note", notes);
        using K = kt::KeyKind;
        file->SetKeys({{"board", K::kText},
                       {"boards", K::kTextList, kt::KeyShown::kGiven, "board"},
                       {"rate", K::kInteger, kt::KeyShown::kAlways},
                       {"channels", K::kTexts, kt::KeyShown::kAlways},
                       {"seconds", K::kNumber},
                       {"frames", K::kInteger},
                       {"continuous", K::kFlag},
                       {"view-allow-host", K::kTextList},
                       {"view-token", K::kText, kt::KeyShown::kSecret}},
                      {"name", "unit"}, "note");
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    Command first;
    try {
        first.file->ApplyText(text, "m.toml");
    } catch (const CLI::Error&) {
        return 0;
    }
    const std::string printed = first.file->Effective();
    Command again;
    try {
        again.file->ApplyText(printed, "printed.toml");
    } catch (const CLI::Error& e) {
        std::fprintf(stderr, "%s\n%s\n", e.what(), printed.c_str());
        FUZZ_CHECK(!"the printed configuration reads back");
    }
    FUZZ_CHECK(again.file->Effective() == printed);
    return 0;
}
