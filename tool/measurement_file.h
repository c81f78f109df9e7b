// A measurement file (--config FILE.toml): what a command line can say,
// written once and run again. Its keys are the long option names; a value
// given on the command line wins over the file's, and a repeatable option
// given there replaces the file's whole list. --print-config shows the
// effective configuration in the same form.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace CLI {
class App;
class Option;
}  // namespace CLI

namespace korvat::tool {

// What a key's value is in TOML.
enum class KeyKind {
    kText,      // a string
    kInteger,   // an integer
    kNumber,    // an integer or a float
    kFlag,      // true or false
    kTextList,  // an array of strings (a repeatable option)
    kTexts,     // a string, or an array of strings (an option mostly given once)
};

// How a key's value is printed.
enum class KeyShown {
    kGiven,   // when given, on the command line or in the file
    kAlways,  // as given, or the option's default
    kSecret,  // read from a file, never printed (nor kept in a recording)
    kUrl,     // when given, with any secret in it left out
};

// One key of a command's measurement file: the option --<key>.
struct ConfigKey {
    const char* key;
    KeyKind kind;
    KeyShown shown = KeyShown::kGiven;
    /// The option --<option> where it is not --<key>: a second key for one
    /// option (`boards = [...]` beside `board = "..."`), printed only when
    /// the option holds several values (and the kText key then not).
    const char* option = nullptr;
};

class MeasurementFile {
  public:
    // The channel tables ([channel.N] with name, unit, scale, offset) map
    // to these options where the command has them ("" for none).
    struct ChannelOptions {
        std::string name;  // --name N=TEXT
        std::string unit;  // --unit N=UNIT:SCALE:OFFSET
    };

    // Adds --config and --print-config to app: call it before the command's
    // other options, so the file is read before their values are used.
    explicit MeasurementFile(CLI::App& app);
    ~MeasurementFile();
    MeasurementFile(const MeasurementFile&) = delete;
    MeasurementFile& operator=(const MeasurementFile&) = delete;

    // The keys a file may hold, in the order they are printed, and the
    // options its channel tables and `notes` map to. Every key must name an
    // option of app.
    void SetKeys(std::vector<ConfigKey> keys, ChannelOptions channels = {}, std::string notes = "");

    // --print-config was given.
    bool PrintAsked() const;

    // The effective configuration, as a TOML file --config takes.
    std::string Effective() const;

    // Applies a file to the options the command line left alone; CLI
    // ConfigError naming the file, the line and the key where it cannot.
    // Called by --config's callback.
    void Apply(const std::string& path);
    // The same for a file's text; name is what messages call it.
    void ApplyText(const std::string& text, const std::string& name);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace korvat::tool
