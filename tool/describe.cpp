#include "tool/describe.h"

#include <CLI/CLI.hpp>
#include <sstream>
#include <vector>

namespace korvat::tool {

namespace {

// Hidden ones (empty group) are left out, as the help leaves them out.
std::vector<const CLI::App*> Subcommands(const CLI::App& app) {
    return app.get_subcommands([](const CLI::App* s) { return !s->get_group().empty(); });
}

std::vector<const CLI::Option*> Options(const CLI::App& app) {
    return app.get_options([](const CLI::Option* o) { return !o->get_group().empty(); });
}

bool TakesValue(const CLI::Option& o) {
    return o.get_expected_max() != 0;
}

// "FLOAT:POSITIVE" names the value type first; validators follow.
std::string ValueName(const CLI::Option& o) {
    const std::string t = o.get_type_name();
    return t.substr(0, t.find(':'));
}

bool TakesFile(const CLI::Option& o) {
    return ValueName(o) == "FILE";
}

// The choices of a CLI::IsMember check, "{csv,hdf5}" in the type name.
std::vector<std::string> Choices(const CLI::Option& o) {
    const std::string t = o.get_type_name();
    const auto open = t.find('{');
    const auto close = t.find('}', open);
    std::vector<std::string> out;
    if (open == std::string::npos || close == std::string::npos) return out;
    std::stringstream list(t.substr(open + 1, close - open - 1));
    for (std::string item; std::getline(list, item, ',');) out.push_back(item);
    return out;
}

std::vector<std::string> Names(const CLI::Option& o) {
    std::vector<std::string> out;
    for (const auto& s : o.get_snames()) out.push_back("-" + s);
    for (const auto& l : o.get_lnames()) out.push_back("--" + l);
    return out;
}

std::string Join(const std::vector<std::string>& items, const std::string& sep) {
    std::string out;
    for (const auto& i : items) out += (out.empty() ? "" : sep) + i;
    return out;
}

// Roff: a backslash is an escape, a line starting with . or ' a request.
std::string Roff(const std::string& text) {
    std::string out;
    bool lineStart = true;
    for (char c : text) {
        if (lineStart && (c == '.' || c == '\'')) out += "\\&";
        if (c == '\\')
            out += "\\e";
        else if (c == '-')
            out += "\\-";
        else
            out += c;
        lineStart = c == '\n';
    }
    return out;
}

std::string ManValue(const CLI::Option& o) {
    const auto choices = Choices(o);
    const std::string value = choices.empty() ? ValueName(o) : Join(choices, "|");
    if (value.empty()) return "";
    if (o.get_expected_min() == 0) return " [\\fI" + Roff(value) + "\\fR]";
    return " \\fI" + Roff(value) + "\\fR";
}

std::string ManOptionNames(const std::vector<const CLI::Option*>& set) {
    std::vector<std::string> names;
    names.reserve(set.size());
    for (const auto* o : set) names.push_back("\\fB" + Roff(o->get_name()) + "\\fR");
    return Join(names, ", ");
}

void ManOption(std::ostringstream& out, const CLI::Option& o) {
    out << ".TP\n";
    if (o.get_positional()) {
        out << "\\fI" << Roff(o.get_name(true)) << "\\fR\n";
    } else {
        std::vector<std::string> names;
        for (const auto& n : Names(o)) names.push_back("\\fB" + Roff(n) + "\\fR");
        out << Join(names, ", ") << (TakesValue(o) ? ManValue(o) : "") << "\n";
    }
    std::string text = o.get_description();
    const std::string def = o.get_default_str();
    if (!def.empty() && text.find("default") == std::string::npos)
        text += " (default: " + def + ")";
    if (!text.empty() && text.back() != '.') text += '.';
    out << Roff(text);
    if (o.get_required() && !o.get_positional()) out << " Required.";
    const auto needs = o.get_needs();
    const auto excludes = o.get_excludes();
    if (!needs.empty()) out << " Needs " << ManOptionNames({needs.begin(), needs.end()}) << ".";
    if (!excludes.empty())
        out << " Not with " << ManOptionNames({excludes.begin(), excludes.end()}) << ".";
    out << "\n";
}

void ManCommand(std::ostringstream& out, const CLI::App& cmd, const std::string& path) {
    std::string synopsis = path;
    for (const auto* o : Options(cmd))
        if (o->get_positional()) synopsis += " " + o->get_name(true);
    if (!Subcommands(cmd).empty()) synopsis += " command";
    out << ".SS \"" << Roff(synopsis) << "\"\n" << Roff(cmd.get_description()) << ".\n";
    for (const auto* o : Options(cmd))
        if (o != cmd.get_help_ptr()) ManOption(out, *o);
    for (const auto* sub : Subcommands(cmd)) ManCommand(out, *sub, path + " " + sub->get_name());
}

// One bash word list, quoted for an associative array's value.
std::string Words(const std::vector<std::string>& words) {
    return "\"" + Join(words, " ") + "\"";
}

void BashTables(std::ostringstream& out, const CLI::App& cmd, const std::string& key) {
    std::vector<std::string> options, valued, files;
    for (const auto* o : Options(cmd)) {
        if (o->get_positional()) {
            if (TakesFile(*o)) out << "    argfiles[" << Words({key}) << "]=1\n";
            continue;
        }
        const auto names = Names(*o);
        options.insert(options.end(), names.begin(), names.end());
        if (o->get_expected_min() == 0) continue;  // a flag, or a value that may be left out
        valued.insert(valued.end(), names.begin(), names.end());
        if (TakesFile(*o)) files.insert(files.end(), names.begin(), names.end());
        const auto choices = Choices(*o);
        if (!choices.empty())
            for (const auto& n : names)
                out << "    choices[\"" << key << "|" << n << "\"]=" << Words(choices) << "\n";
    }
    std::vector<std::string> subs;
    for (const auto* s : Subcommands(cmd)) subs.push_back(s->get_name());
    out << "    options[" << Words({key}) << "]=" << Words(options) << "\n";
    out << "    valued[" << Words({key}) << "]=" << Words(valued) << "\n";
    out << "    files[" << Words({key}) << "]=" << Words(files) << "\n";
    out << "    subs[" << Words({key}) << "]=" << Words(subs) << "\n";
    for (const auto* s : Subcommands(cmd)) {
        const std::string sub = key + " " + s->get_name();
        if (s->get_fallthrough()) out << "    up[" << Words({sub}) << "]=" << Words({key}) << "\n";
        BashTables(out, *s, sub);
    }
}

}  // namespace

std::string CommandList(const CLI::App& app) {
    std::string out;
    const auto subs = Subcommands(app);
    for (std::size_t i = 0; i < subs.size(); ++i) {
        if (i > 0) out += i + 1 == subs.size() ? " or " : ", ";
        out += subs[i]->get_name();
    }
    return out;
}

std::string ManCommands(const CLI::App& app) {
    std::ostringstream out;
    for (const auto* cmd : Subcommands(app))
        ManCommand(out, *cmd, app.get_name() + " " + cmd->get_name());
    return out.str();
}

std::string BashCompletion(const CLI::App& app) {
    std::ostringstream out;
    const std::string& name = app.get_name();
    out << "# bash completion for " << name
        << ", made by the build from the tool's own command definitions.\n"
        << "_" << name << "() {\n"
        << R"(    local cur prev words cword
    _init_completion 2>/dev/null || {
        cur=${COMP_WORDS[COMP_CWORD]}
        prev=${COMP_WORDS[COMP_CWORD - 1]}
        words=("${COMP_WORDS[@]}")
        cword=$COMP_CWORD
    }
    # Per command (its words, "korvat board set-ip"): its options, those
    # that take a value, those whose value is a file, its subcommands,
    # whether its argument is a file, the command whose options it takes
    # too; choices per command and option.
    local -A options valued files subs argfiles up choices
)";
    BashTables(out, app, name);
    out << "    local key=" << name << " w\n";
    out << R"(    # The command so far: each word that names a subcommand of it.
    for w in "${words[@]:1:cword-1}"; do
        [[ $w == -* ]] && continue
        if [[ " ${subs[$key]} " == *" $w "* ]]; then key+=" $w"; fi
    done
    local keys=("$key") k=$key
    while [[ -n ${up[$k]+x} ]]; do k=${up[$k]}; keys+=("$k"); done
    for k in "${keys[@]}"; do
        if [[ -n ${choices[$k|$prev]+x} ]]; then
            COMPREPLY=($(compgen -W "${choices[$k|$prev]}" -- "$cur"))
            return
        fi
        if [[ " ${files[$k]} " == *" $prev "* ]]; then
            [[ $cur == - ]] && return # - is standard output
            COMPREPLY=($(compgen -f -- "$cur"))
            return
        fi
        [[ " ${valued[$k]} " == *" $prev "* ]] && return
    done
    if [[ $cur == -* ]]; then
        local all=""
        for k in "${keys[@]}"; do all+=" ${options[$k]}"; done
        COMPREPLY=($(compgen -W "$all" -- "$cur"))
    elif [[ -n ${subs[$key]} ]]; then
        COMPREPLY=($(compgen -W "${subs[$key]}" -- "$cur"))
    elif [[ -n ${argfiles[$key]+x} ]]; then
        COMPREPLY=($(compgen -f -- "$cur"))
    fi
}
)";
    out << "complete -F _" << name << " " << name << "\n";
    return out.str();
}

}  // namespace korvat::tool
