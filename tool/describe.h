// The tool's command definitions, told again for readers other than the
// parser: the error messages, the man page and the bash completion. Made from
// the definitions themselves, so that a new command or option appears in all
// of them without an edit here.
#pragma once

#include <string>

namespace CLI {
class App;
}

namespace korvat::tool {

// The commands in the order they were defined: "acquire, sim, ... or record".
std::string CommandList(const CLI::App& app);

// The man page's COMMANDS section (roff): every command, its subcommands
// and every option with its value, choices, default and what it needs or
// excludes.
std::string ManCommands(const CLI::App& app);

// A bash completion script: the commands, each command's options, the
// choices of an option that has them, file names where an option or
// argument takes a file (type name FILE).
std::string BashCompletion(const CLI::App& app);

}  // namespace korvat::tool
