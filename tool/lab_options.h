// What a measurement says about its channels and itself: --name N=TEXT,
// --unit N=UNIT:SCALE[:OFFSET] and --note TEXT, each repeatable. The files
// keep the volts and carry these beside them.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "acquire/labels.h"

namespace CLI {
class App;
}

namespace korvat::tool {

// The options as given on the command line, one text per use.
struct LabArgs {
    std::vector<std::string> names;  // "N=TEXT"
    std::vector<std::string> units;  // "N=UNIT:SCALE[:OFFSET]"
    std::vector<std::string> notes;
};

struct UnitOption {
    std::string unit;
    double scale = 1;
    double offset = 0;
};

// The options parsed: per channel number, in no particular order. A
// measurement file fills the same.
struct LabOptions {
    std::map<unsigned, std::string> names;
    std::map<unsigned, UnitOption> units;
    std::vector<std::string> notes;
};

void AddLabOptions(CLI::App& app, LabArgs& a);

// UsageError naming the option for text of another form, a channel that
// is not 1-32 or one given twice for the same option.
LabOptions ParseLab(const LabArgs& a);

// A label per recorded channel, in their order; UsageError naming the
// option and the channel for a value out of its bounds (acquire/labels.h)
// or a channel that is not recorded.
std::vector<acquire::ChannelLabel> LabelsFor(const LabOptions& o,
                                             const std::vector<unsigned>& channels);
// UsageError for notes beyond their bounds.
void CheckNotes(const std::vector<std::string>& notes);

}  // namespace korvat::tool
