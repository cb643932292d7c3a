// File helpers of the ascension-log module: a file put in place whole (a temporary file in the same
// directory, renamed over the target once it is complete on disk) and whole-file reads.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace tavix::ascension_log::detail {

// Called with the complete temporary file and the target just before the rename.
using BeforeRename = std::function<void(const std::string& tempPath, const std::string& target)>;

// Writes the bytes to a new temporary file in the target's directory, flushes it to the disk, renames
// it over the target and flushes the directory. A reader of the target sees the old file or the whole
// new one, never a part. On a failure the temporary file is removed and the failure raised.
void writeFileInPlace(const std::string& target, std::string_view bytes, const BeforeRename& beforeRename = {});

// Flushes the directory holding `path`, so that a rename or removal in it survives a crash.
void syncDirectoryOf(const std::string& path);

}  // namespace tavix::ascension_log::detail
