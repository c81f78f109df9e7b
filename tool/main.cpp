// korvat: record from a Pellix board, or from the built-in simulated board.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstring>
#include <string>

#include "acquire/session.h"
#include "korvat/korvat_version.h"
#include "publish/nats_url.h"
#include "tool/args.h"
#include "tool/board_options.h"
#include "tool/commands.h"
#include "tool/console.h"
#include "tool/describe.h"
#include "tool/exit_codes.h"
#include "tool/interrupt.h"
#include "tool/parse_errors.h"

namespace {
// Errors are reported in one line, and without the secrets of any URL in
// them: the command-line parser quotes arguments it did not expect.
std::string OneLine(std::string text) {
    text = korvat::publish::RedactUrls(text);
    // Nor with control characters from what was typed, which a terminal
    // would act on.
    for (char& c : text) {
        if (c == '\n' || c == '\r' || c == '\t')
            c = ' ';
        else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = '?';
    }
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

int Fail(const std::string& what, int code) {
    std::fprintf(stderr, "korvat: error: %s\n", OneLine(what).c_str());
    return code;
}

// Not an error: the user asked for it. The shell's code for a death by the
// signal, so that scripts see what happened.
int Stopped(const std::string& what) {
    std::fprintf(stderr, "korvat: %s\n", OneLine(what).c_str());
    return korvat::tool::InterruptExitCode();
}
}  // namespace

static int Main(int argc, char** argv) {
    using namespace korvat::tool;
    IgnoreWriteSignals();
    CLI::App app{"Records from a Pellix board, or from the built-in simulated board.", "korvat"};
    app.set_version_flag("-V,--version", KORVAT_VERSION_STRING);
    app.require_subcommand(1);
    const Command commands[] = {AddAcquire(app), AddSim(app),  AddBoard(app), AddInfo(app),
                                AddPlot(app),    AddView(app), AddRecord(app)};
    app.footer("Run 'korvat <command> --help' for a command's options.");
    // For the build, which makes the man page and the completion from these
    // definitions; not an option users are shown.
    if (argc == 3 && std::strcmp(argv[1], "--describe") == 0) {
        const std::string what = argv[2];
        if (what != "man" && what != "bash")
            return Fail("--describe takes man or bash", kExitUsage);
        std::fputs((what == "man" ? ManCommands(app) : BashCompletion(app)).c_str(), stdout);
        return kExitDone;
    }
    if (argc < 2) {
        std::fputs(app.help().c_str(), stdout);
        return kExitDone;
    }
    // The command the line names, which may tell its errors in its own form.
    const auto tell = [&](const std::string& what, int code) {
        for (const Command& c : commands)
            if (c.app->parsed() && c.tell && c.tell(OneLine(what))) return code;
        return Fail(what, code);
    };
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion&) {
        std::printf("korvat %s\n", KORVAT_VERSION_STRING);
        return kExitDone;
    } catch (const CLI::ParseError& e) {
        if (e.get_exit_code() == 0) return app.exit(e);
        std::string what = e.what();
        // "--seconds: --seconds must be ..." says the name once.
        const auto colon = what.find(": ");
        if (colon != std::string::npos && what.compare(colon + 2, colon, what, 0, colon) == 0)
            what.erase(0, colon + 2);
        what = PlainParseError(what);
        if (dynamic_cast<const CLI::ExtrasError*>(&e) != nullptr &&
            !app.get_subcommands().empty()) {
            const std::string unknown = UnknownOption(app, argc, argv);
            if (!unknown.empty()) what = unknown;
        }
        if (argv[1][0] != '-' && app.get_subcommands().empty())
            what = std::string("unknown command '") + argv[1] + "': " + CommandList(app) +
                   " (korvat --help)";
        else if (app.get_subcommands().empty())
            what += " (a command is needed: " + CommandList(app) + ")";
        return tell(what, kExitUsage);
    }
    using korvat::acquire::ErrorKind;
    try {
        for (const Command& c : commands)
            if (c.app->parsed()) return c.run();
    } catch (const UsageError& e) {
        return tell(e.what(), kExitUsage);
    } catch (const Failure& e) {
        return tell(e.what(), kExitFailure);
    } catch (const korvat::acquire::Error& e) {
        if (e.Kind() == ErrorKind::kInterrupted && InterruptSignal() != 0) {
            for (const Command& c : commands)
                if (c.app->parsed() && c.tell && c.tell(OneLine(e.what())))
                    return InterruptExitCode();
            return Stopped(e.what());
        }
        // Values from the command line the session would not take.
        if (e.Kind() == ErrorKind::kAddress || e.Kind() == ErrorKind::kOutOfBounds)
            return tell(e.what(), kExitUsage);
        return tell(Explained(e), kExitFailure);
    } catch (const std::exception& e) {
        return tell(e.what(), kExitFailure);
    }
    return Fail("no command given", kExitUsage);
}

int main(int argc, char** argv) {
    try {
        return Main(argc, argv);
    } catch (const std::exception& e) {
        return Fail(e.what(), 1);
    } catch (...) {
        return Fail("unexpected failure", 1);
    }
}
