/*
 * Checks a target path up front, then hands out a temporary name in the same folder for the caller
 * to write to. Commit moves the finished file over the target; without a successful Commit, the
 * destructor deletes the temporary. The constructor notes the permissions of a file already there,
 * and Commit applies them.
 */
#include "tool/output_file.h"

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "module/replace_file.h"
#include "tool/args.h"
#include "tool/permissions.h"

namespace korvat::tool {

namespace fs = std::filesystem;

std::string TemporaryFor(const std::string& target) {
    const std::string full = module::TemporaryBeside(target.c_str());
    const std::string suffix = full.substr(target.size());  // ".<pid>.<n>.tmp"
    const fs::path t(target);
    std::string name = t.filename().string();
    if (name.size() + suffix.size() > kNameMax) {
        // With an 11-byte suffix, 244 bytes of the name remain. name[keep] is the first byte
        // dropped; while it is a UTF-8 continuation byte, the cut moves back to the start of that
        // character.
        std::size_t keep = kNameMax - suffix.size();
        // Never cut inside a UTF-8 sequence.
        while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
        name.resize(keep);
    }
    return (t.parent_path() / (name + suffix)).string();
}

OutputFile::OutputFile(std::string target, bool force) : target_(std::move(target)) {
    std::error_code ec;
    const fs::path t(target_);
    if (t.filename().empty() || fs::is_directory(t, ec))
        throw Failure("cannot write " + target_ + ": it is a folder, not a file name");
    const fs::path dir = t.parent_path().empty() ? fs::path(".") : t.parent_path();
    if (!fs::is_directory(dir, ec))
        throw Failure("cannot write " + target_ + ": the folder " + dir.string() +
                      " does not exist");
    if (!FolderWritable(dir.string()))
        throw Failure("cannot write " + target_ + ": the folder " + dir.string() +
                      " is not writable");
    if (fs::exists(t, ec)) {
        if (!fs::is_regular_file(t, ec))
            throw Failure("cannot write " + target_ + ": it is not a regular file");
        if (!FileWritable(target_) && !force)
            throw Failure(target_ + " is read-only: not replaced (--force replaces it)");
        keepMode_ = FileMode(target_);  // the new file keeps the old one's permissions
    }
    temp_ = TemporaryFor(target_);
}

OutputFile::~OutputFile() {
    if (!committed_) std::remove(temp_.c_str());
}

void OutputFile::Commit() {
    if (keepMode_ >= 0) {
        // Set before the rename, so the target never appears with other permissions.
        SetFileMode(temp_, keepMode_);
        AllowReplacing(target_);  // checked (and forced) when the output was opened
    }
    if (!module::ReplaceFile(temp_.c_str(), target_.c_str()))
        throw Failure("cannot replace " + target_ + " with the new recording");
    // Reached only after the rename; a failure above leaves the temporary for the destructor to
    // remove.
    committed_ = true;
}

}  // namespace korvat::tool
