#include "tool/output_file.h"

#include <cstdio>

#include "module/replace_file.h"
#include "tool/args.h"

namespace korvat::tool {

OutputFile::OutputFile(std::string target)
    : target_(std::move(target)), temp_(module::TemporaryBeside(target_.c_str())) {}

OutputFile::~OutputFile() {
    if (!committed_) std::remove(temp_.c_str());
}

void OutputFile::Commit() {
    if (!module::ReplaceFile(temp_.c_str(), target_.c_str()))
        throw Failure("cannot replace " + target_ + " with the new recording");
    committed_ = true;
}

}  // namespace korvat::tool
